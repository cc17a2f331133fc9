/*
 * Converts Python arguments into C++ values and C++ vectors back into Python lists. A value that
 * does not fit ends in refuse, which throws a TypeError naming the argument, so code after a check
 * can rely on it having passed. The list converters first take a snapshot through
 * sequence_argument, then convert item by item, and the first bad item abandons the whole list.
 * Everything here uses the Python C API, so the caller must hold the GIL.
 */
#include "orvel/arguments.hpp"

#include <limits>

#include "orvel/errors.hpp"

namespace nb = nanobind;

namespace orvel {

void refuse(const char* argument, const std::string& reason) {
  throw nb::type_error(("argument '" + std::string(argument) + "': " + reason).c_str());
}

void refuse_type(const char* argument, nb::handle value, const char* wanted) {
  nb::str found = nb::borrow<nb::str>(nb::handle(value.type()).attr("__name__"));
  refuse(argument, "'" + std::string(found.c_str()) + "' object cannot be converted to '" + wanted + "'");
}

std::string text_argument(nb::handle value, const char* argument) {
  if (!PyUnicode_Check(value.ptr())) refuse_type(argument, value, "PyString");
  // The buffer belongs to the str object, hence the copy below. Passing the size along keeps
  // embedded NUL characters.
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (!data) refuse(argument, take_python_error_text());  // lone surrogates
  return std::string(data, static_cast<std::size_t>(size));
}

// Python counts a str as a sequence; here it never is one.
std::vector<nb::object> sequence_argument(nb::handle value, const char* argument) {
  if (PyUnicode_Check(value.ptr())) refuse(argument, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(value.ptr())) refuse_type(argument, value, "Sequence");
  // For a list or tuple this is the object itself, otherwise a new list. The item array belongs to
  // it, so it must stay alive during the loop.
  nb::object fast = nb::steal(PySequence_Fast(value.ptr(), "expected a sequence"));
  if (!fast.is_valid()) refuse(argument, take_python_error_text());
  Py_ssize_t size = PySequence_Fast_GET_SIZE(fast.ptr());
  PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
  std::vector<nb::object> out;
  out.reserve(static_cast<std::size_t>(size));
  // Each item gets its own reference: converting one may run Python code, such as __float__, that
  // changes the original list.
  for (Py_ssize_t i = 0; i < size; ++i) out.push_back(nb::borrow(items[i]));
  return out;
}

// Only a tuple is accepted, not a list of two. The returned handles are borrowed, so they are
// valid only while the tuple lives.
std::pair<nb::handle, nb::handle> pair_argument(nb::handle value, const char* argument) {
  if (!PyTuple_Check(value.ptr())) refuse_type(argument, value, "PyTuple");
  Py_ssize_t size = PyTuple_GET_SIZE(value.ptr());
  if (size != 2) refuse(argument, "expected tuple of length 2, but got tuple of length " + std::to_string(size));
  return {PyTuple_GET_ITEM(value.ptr(), 0), PyTuple_GET_ITEM(value.ptr(), 1)};
}

std::vector<std::pair<std::string, std::string>> text_pairs_argument(nb::handle value, const char* argument) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const nb::object& item : sequence_argument(value, argument)) {
    auto [first, second] = pair_argument(item, argument);
    pairs.emplace_back(text_argument(first, argument), text_argument(second, argument));
  }
  return pairs;
}

std::uint32_t u32_argument(nb::handle value, const char* argument) {
  // bool is an int in Python, and a number given as True is no mistake worth refusing.
  if (!PyLong_Check(value.ptr())) refuse_type(argument, value, "u32");
  int overflow = 0;
  long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  // On overflow the number is reported as -1, so its sign counts only when overflow is 0. For
  // 2**70 overflow is 1, and the value is refused as out of range, not as negative.
  if (overflow < 0 || (overflow == 0 && number < 0)) refuse(argument, "can't convert negative int to unsigned");
  // 4294967295 is the largest value accepted; 4294967296 is refused.
  if (overflow > 0 || number > std::numeric_limits<std::uint32_t>::max())
    refuse(argument, "out of range integral type conversion attempted");
  return static_cast<std::uint32_t>(number);
}

float float_argument(nb::handle value, const char* argument) {
  if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())) refuse_type(argument, value, "PyFloat");
  double number = PyFloat_AsDouble(value.ptr());
  // -1.0 is both a legal value and the error signal, so only a pending Python error tells them
  // apart. That error is cleared before the refusal raises its own.
  if (number == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    refuse_type(argument, value, "PyFloat");
  }
  return static_cast<float>(number);
}

std::vector<std::uint32_t> token_list_argument(nb::handle value, const char* argument) {
  std::vector<std::uint32_t> out;
  for (const nb::object& item : sequence_argument(value, argument)) out.push_back(u32_argument(item, argument));
  return out;
}

std::vector<float> float_list_argument(nb::handle value, const char* argument) {
  std::vector<float> out;
  for (const nb::object& item : sequence_argument(value, argument)) out.push_back(float_argument(item, argument));
  return out;
}

std::vector<std::string> text_list_argument(nb::handle value, const char* argument) {
  std::vector<std::string> out;
  for (const nb::object& item : sequence_argument(value, argument)) out.push_back(text_argument(item, argument));
  return out;
}

nb::str text_object(std::string_view text) { return nb::str(text.data(), text.size()); }

nb::list token_list(const std::vector<std::uint32_t>& tokens) {
  // The new list starts with empty slots, and PyList_SET_ITEM takes over the reference it is
  // given, so every slot is filled exactly once and nothing is released here.
  nb::list out = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(tokens.size())));
  for (std::size_t i = 0; i < tokens.size(); ++i)
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), PyLong_FromUnsignedLong(tokens[i]));
  return out;
}

// Values widen to double, so 0.1f appears in Python as 0.10000000149011612.
nb::list float_list(const std::vector<float>& values) {
  nb::list out = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i)
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), PyFloat_FromDouble(values[i]));
  return out;
}

}  // namespace orvel
