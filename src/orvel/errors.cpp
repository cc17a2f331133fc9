#include "orvel/errors.hpp"

// Without the caster, nb::cast<std::string> would look for a bound class and always fail; as a
// template instance it could also replace the working one of another file.
#include <nanobind/stl/string.h>

namespace nb = nanobind;

namespace orvel {

namespace {

// Created once and kept for the life of the process: the classes outlive every module object.
PyObject* new_exception_type(const char* qualified_name, PyObject* base) {
  PyObject* type = PyErr_NewException(qualified_name, base, nullptr);
  if (!type) {
    PyErr_Clear();
    throw std::runtime_error("Failed to initialize new exception type.");
  }
  return type;
}

nb::handle fatal_error_type() {
  static PyObject* type = new_exception_type("tessel_orvel.FatalError", PyExc_BaseException);
  return type;
}

}  // namespace

nb::handle orvel_error_type() {
  static PyObject* type = new_exception_type("tessel_orvel.OrvelError", PyExc_Exception);
  return type;
}

void raise(const RecipeError& error) {
  PyErr_SetString(orvel_error_type().ptr(), error.to_string().c_str());
  throw nb::python_error();
}

void set_fatal(const char* text) { PyErr_SetString(fatal_error_type().ptr(), text); }

void raise_fatal(const std::string& text) {
  set_fatal(text.c_str());
  throw nb::python_error();
}

std::string take_python_error_text() {
  nb::python_error error;  // takes and clears the pending exception
  nb::handle value = error.value();
  return nb::cast<std::string>(nb::str(value.type().attr("__name__"))) + ": " + nb::str(value).c_str();
}

}  // namespace orvel
