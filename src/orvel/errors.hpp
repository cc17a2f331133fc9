// The error of the Python layer and the two exception classes through which failures reach
// Python: OrvelError for every RecipeError, FatalError for broken invariants (an answer of the
// wrong variant, a lost task) after which the process keeps running.
#pragma once

#include <string>
#include <utility>

#include <nanobind/nanobind.h>

#include "quillet/result.hpp"

namespace fenmoor {
class SessionError;
class BuildClientError;
}  // namespace fenmoor

namespace orvel {

class RecipeError {
 public:
  enum class Kind { ClientError, BuildClientError, EmptyThread, NonStringFragment, HttpError, PythonError, JsonError };

  static RecipeError client(const fenmoor::SessionError& e);
  static RecipeError build_client(const fenmoor::BuildClientError& e);
  static RecipeError empty_thread() { return {Kind::EmptyThread, "Empty thread error"}; }
  static RecipeError non_string_fragment() { return {Kind::NonStringFragment, "Non-string fragment error"}; }
  static RecipeError http(std::string text) { return {Kind::HttpError, std::move(text)}; }
  // `exception_text` is "TypeName: message", as Python prints an exception.
  static RecipeError python(const std::string& exception_text) {
    return {Kind::PythonError, "Python error: " + exception_text};
  }
  static RecipeError json(const std::string& failure) { return {Kind::JsonError, "JSON error: " + failure}; }

  Kind kind() const { return kind_; }
  const std::string& to_string() const { return text_; }

 private:
  RecipeError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

template <class T>
using RecipeResult = quillet::Result<T, RecipeError>;

// The exception classes, created on first use (GIL held). OrvelError is "tessel_orvel.OrvelError"
// deriving from Exception; FatalError is "tessel_orvel.FatalError" deriving from BaseException, so
// that a recipe's broad `except Exception` does not swallow a broken protocol.
nanobind::handle orvel_error_type();
nanobind::handle fatal_error_type();

// Set the Python error and throw nanobind::python_error, which nanobind passes on as is.
[[noreturn]] void raise(const RecipeError& error);
[[noreturn]] void raise_fatal(const std::string& text);

// The pending Python exception as "TypeName: message", clearing it (GIL held).
std::string take_python_error_text();

// The value, or raise its error.
template <class T>
T value_or_raise(RecipeResult<T> result) {
  if (!result) raise(result.error());
  return std::move(*result);
}

}  // namespace orvel
