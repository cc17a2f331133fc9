// Awaitable work on a client's runtime: an Asio coroutine body whose result becomes the await's
// value on the loop thread.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <nanobind/nanobind.h>

#include "orvel/coroutine.hpp"
#include "orvel/runtime.hpp"

namespace orvel {

// Runs body() on `runtime` (one thread, so the body and its cancellation never run at once);
// convert(T&&, keep) makes the Python result on the loop thread. Cancellation is delivered to the
// coroutine's pending asynchronous operation.
template <class T, class Body, class Convert>
class AsioOperation final : public Operation {
 public:
  AsioOperation(std::shared_ptr<Runtime> runtime, Body body, Convert convert)
      : runtime_(std::move(runtime)), body_(std::move(body)), convert_(std::in_place, std::move(convert)) {}

  void start() override {
    auto self = std::static_pointer_cast<AsioOperation>(shared_from_this());
    boost::asio::co_spawn(runtime_->executor(), (*body_)(),
                          boost::asio::bind_cancellation_slot(
                              signal_.slot(), [self](std::exception_ptr failure, std::optional<T> value) mutable {
                                self->failure_ = failure;
                                self->value_ = std::move(value);
                                // What the body held (a model handle, say) goes before the caller
                                // resumes, so that the caller's own release is the last one.
                                self->body_.reset();
                                finish(std::move(self));
                              }));
  }

  void cancel() override {
    auto self = std::static_pointer_cast<AsioOperation>(shared_from_this());
    boost::asio::post(runtime_->executor(), [self] { self->signal_.emit(boost::asio::cancellation_type::terminal); });
  }

  Runtime* runtime() override { return runtime_.get(); }

  nanobind::object take_result(nanobind::handle keep) override {
    Convert convert = std::move(*convert_);
    convert_.reset();
    std::optional<T> value = std::move(value_);
    value_.reset();
    if (auto failure = std::exchange(failure_, nullptr)) std::rethrow_exception(failure);
    return convert(std::move(*value), keep);
  }

 private:
  // The body is dropped once the work is done, the rest when the result is taken.
  std::shared_ptr<Runtime> runtime_;
  std::optional<Body> body_;
  std::optional<Convert> convert_;
  boost::asio::cancellation_signal signal_;  // runtime thread only
  std::exception_ptr failure_;
  std::optional<T> value_;
};

// body() must return boost::asio::awaitable<T>.
template <class Body, class Convert>
nanobind::object asio_awaitable(const char* name, const char* qualname, std::shared_ptr<Runtime> runtime, Body body,
                                Convert convert, nanobind::handle keep = nanobind::handle()) {
  using T = typename decltype(body())::value_type;
  auto operation = std::make_shared<AsioOperation<T, Body, Convert>>(std::move(runtime), std::move(body),
                                                                     std::move(convert));
  return make_coroutine(std::move(operation), name, qualname, keep);
}

}  // namespace orvel
