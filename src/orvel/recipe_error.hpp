// The error of the Python layer's operations. It keeps what it was made from (the session error,
// the establishment error, the refusing HTTP response, the failure's own text) and renders its
// display text only when asked, which is when it is raised (orvel/errors.hpp has the table of
// every failure and its text).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "fenmoor/session.hpp"
#include "fenmoor/session_client.hpp"
#include "quillet/client_error.hpp"
#include "quillet/result.hpp"

namespace orvel {

class RecipeError {
 public:
  enum class Kind { ClientError, BuildClientError, EmptyThread, NonStringFragment, HttpError, PythonError, JsonError };

  // The causes without a structured error of their own.
  struct EmptyThread {};
  struct NonStringFragment {};
  struct HttpText {  // shown as it is: a spawn's error answer, a turn dict that cannot be used
    std::string text;
  };
  struct PythonException {  // "TypeName: message", as Python prints an exception
    std::string text;
  };
  struct JsonFailure {
    std::string text;
  };
  using Cause = std::variant<fenmoor::SessionError, fenmoor::BuildClientError, quillet::RefusedHandshake, HttpText,
                             PythonException, JsonFailure, EmptyThread, NonStringFragment>;

  static RecipeError client(fenmoor::SessionError e) { return RecipeError(std::move(e)); }
  // A ClientError of this layer: an answer the operation cannot use, a call it refuses.
  static RecipeError client_text(std::string text) { return client(fenmoor::SessionError::client(std::move(text))); }
  // A refused upgrade is shown as the HTTP response that refused it (an HttpError).
  static RecipeError build_client(fenmoor::BuildClientError e);
  static RecipeError empty_thread() { return RecipeError(EmptyThread{}); }
  static RecipeError non_string_fragment() { return RecipeError(NonStringFragment{}); }
  static RecipeError http(std::string text) { return RecipeError(HttpText{std::move(text)}); }
  static RecipeError python(std::string exception_text) { return RecipeError(PythonException{std::move(exception_text)}); }
  static RecipeError json(std::string failure) { return RecipeError(JsonFailure{std::move(failure)}); }

  Kind kind() const;
  const Cause& cause() const { return *cause_; }
  std::string to_string() const;  // the display text

 private:
  // On the heap: a result carrying a RecipeError stays small whatever the cause holds.
  explicit RecipeError(Cause cause) : cause_(std::make_shared<const Cause>(std::move(cause))) {}
  std::shared_ptr<const Cause> cause_;
};

template <class T>
using RecipeResult = quillet::Result<T, RecipeError>;

}  // namespace orvel
