#include "orvel/errors.hpp"

// Without the caster, nb::cast<std::string> would look for a bound class and always fail; as a
// template instance it could also replace the working one of another file.
#include <nanobind/stl/string.h>

#include "fenmoor/session.hpp"
#include "fenmoor/session_client.hpp"

namespace nb = nanobind;

namespace orvel {

RecipeError RecipeError::client(const fenmoor::SessionError& e) { return {Kind::ClientError, e.to_string()}; }

RecipeError RecipeError::build_client(const fenmoor::BuildClientError& e) {
  return {Kind::BuildClientError, e.to_string()};
}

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

}  // namespace

nb::handle orvel_error_type() {
  static PyObject* type = new_exception_type("tessel_orvel.OrvelError", PyExc_Exception);
  return type;
}

nb::handle fatal_error_type() {
  static PyObject* type = new_exception_type("tessel_orvel.FatalError", PyExc_BaseException);
  return type;
}

void raise(const RecipeError& error) {
  PyErr_SetString(orvel_error_type().ptr(), error.to_string().c_str());
  throw nb::python_error();
}

void raise_fatal(const std::string& text) {
  PyErr_SetString(fatal_error_type().ptr(), text.c_str());
  throw nb::python_error();
}

std::string take_python_error_text() {
  nb::python_error error;  // takes and clears the pending exception
  nb::handle value = error.value();
  return nb::cast<std::string>(nb::str(value.type().attr("__name__"))) + ": " + nb::str(value).c_str();
}

}  // namespace orvel
