/*
 * Converts a Python object by trying one kind after another: None, booleans, integers, floats,
 * strings, dicts, lists and tuples, and finally str(). The order matters, because many objects
 * would pass more than one test. Containers recurse, and the first element that fails ends the
 * whole conversion with its error. A numeric attempt that fails clears its Python exception before
 * the next test runs.
 */
#include "orvel/py_json.hpp"

#include <cmath>
#include <string>

namespace nb = nanobind;

namespace orvel {

namespace {

// Matches on the type's module and name, so numpy need not be imported. The name is compared with
// and without the module prefix.
bool is_numpy_bool(nb::handle value) {
  nb::handle type = value.type();
  PyObject* module = PyObject_GetAttrString(type.ptr(), "__module__");
  if (!module) {
    PyErr_Clear();
    return false;
  }
  bool numpy = PyUnicode_Check(module) && PyUnicode_CompareWithASCIIString(module, "numpy") == 0;
  Py_DECREF(module);
  const char* name = reinterpret_cast<PyTypeObject*>(type.ptr())->tp_name;
  return numpy && (std::string_view(name) == "bool_" || std::string_view(name) == "numpy.bool_" ||
                   std::string_view(name) == "bool" || std::string_view(name) == "numpy.bool");
}

RecipeResult<std::string> utf8_of(nb::handle unicode) {
  Py_ssize_t size = 0;
  // The buffer belongs to the str object, so the text is copied out before returning.
  const char* data = PyUnicode_AsUTF8AndSize(unicode.ptr(), &size);
  if (!data) return RecipeError::python(take_python_error_text());  // lone surrogates
  return std::string(data, static_cast<std::size_t>(size));
}

// A str as it is, anything else through str().
RecipeResult<std::string> text_of(nb::handle value) {
  if (PyUnicode_Check(value.ptr())) return utf8_of(value);
  nb::object text = nb::steal(PyObject_Str(value.ptr()));
  if (!text.is_valid()) return RecipeError::python(take_python_error_text());
  return utf8_of(text);
}

RecipeResult<nlohmann::json> json_string(nb::handle value) {
  auto text = text_of(value);
  if (!text) return std::move(text).error();
  return nlohmann::json(std::move(*text));
}

// An int, or an object with an integer index conversion, that fits 64 bits.
std::optional<nlohmann::json> integer_of(nb::handle value) {
  if (!PyLong_Check(value.ptr()) && !PyIndex_Check(value.ptr())) return std::nullopt;
  nb::object index = nb::steal(PyNumber_Index(value.ptr()));
  // An index conversion that raises only means "not an integer"; the caller goes on to the float
  // test.
  if (!index.is_valid()) {
    PyErr_Clear();
    return std::nullopt;
  }
  // Signed first, then unsigned: 2**63 sets overflow to 1 and is stored as 9223372036854775808.
  // 2**64 fits neither and yields nullopt, so py_to_json stores it as a double.
  int overflow = 0;
  long long number = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow == 0 && !(number == -1 && PyErr_Occurred())) return nlohmann::json(static_cast<std::int64_t>(number));
  PyErr_Clear();
  if (overflow > 0) {
    unsigned long long unsigned_number = PyLong_AsUnsignedLongLong(index.ptr());
    // 2**64 - 1 equals the error value, so only a pending exception marks a failure.
    if (!(unsigned_number == static_cast<unsigned long long>(-1) && PyErr_Occurred()))
      return nlohmann::json(static_cast<std::uint64_t>(unsigned_number));
    PyErr_Clear();
  }
  return std::nullopt;
}

}  // namespace

RecipeResult<nlohmann::json> py_to_json(nb::handle value) {
  PyObject* object = value.ptr();
  if (object == Py_None) return nlohmann::json(nullptr);
  // Must precede the integer test: Python's bool is a subclass of int, and True would become 1.
  if (PyBool_Check(object) || is_numpy_bool(value)) {
    int truth = PyObject_IsTrue(object);
    if (truth < 0) return RecipeError::python(take_python_error_text());
    return nlohmann::json(truth == 1);
  }
  if (auto integer = integer_of(value)) return std::move(*integer);
  if (!PyUnicode_Check(object)) {
    // Accepts whatever offers a float conversion, so Decimal("1.5") becomes the number 1.5, not a
    // string.
    double number = PyFloat_AsDouble(object);
    if (!(number == -1.0 && PyErr_Occurred())) {
      if (!std::isfinite(number)) return RecipeError::python("ValueError: NaN/Inf not valid in JSON");
      return nlohmann::json(number);
    }
    PyErr_Clear();
  }
  if (PyUnicode_Check(object)) return json_string(value);
  if (PyDict_Check(object)) {
    nlohmann::json out = nlohmann::json::object();
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(object, &position, &key, &item)) {
      auto text = text_of(key);
      if (!text) return std::move(text).error();
      auto converted = py_to_json(item);
      if (!converted) return converted;
      // Keys that share a text collide: with 1 and "1" in one dict, the later item replaces the
      // earlier.
      out[*text] = std::move(*converted);
    }
    return out;
  }
  if (PyList_Check(object) || PyTuple_Check(object)) {
    nlohmann::json out = nlohmann::json::array();
    // For a list or tuple this is the same object with a new reference, which nb::steal takes
    // over.
    nb::object fast = nb::steal(PySequence_Fast(object, ""));
    Py_ssize_t size = PySequence_Fast_GET_SIZE(fast.ptr());
    for (Py_ssize_t i = 0; i < size; ++i) {
      auto converted = py_to_json(PySequence_Fast_GET_ITEM(fast.ptr(), i));
      if (!converted) return converted;
      out.push_back(std::move(*converted));
    }
    return out;
  }
  return json_string(value);
}

}  // namespace orvel
