// The awaitable of an operation that is one request and its answer.
//
// No task runs on the runtime for it: awaiting queues the request on the connection, whichever
// thread runs the connection hands the answer straight to the operation and wakes the loop, and
// the answer is checked and turned into the Python result on the loop thread.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include <nanobind/nanobind.h>

#include "fenmoor/round_trip.hpp"
#include "fenmoor/session_client.hpp"
#include "orvel/client.hpp"
#include "orvel/coroutine.hpp"
#include "orvel/errors.hpp"

namespace orvel {

// convert(Answer&&, keep) makes the Python result from the payload of the answer variant a T
// calls for.
template <class T, class Convert>
class ExchangeOperation final : public Operation, public fenmoor::TypedExchange<T> {
 public:
  ExchangeOperation(std::shared_ptr<ClientAndRT> shared, T payload, Convert convert)
      : fenmoor::TypedExchange<T>(std::move(payload)),
        shared_(std::move(shared)),
        convert_(std::in_place, std::move(convert)) {}

  void start() override {
    auto self = std::static_pointer_cast<ExchangeOperation>(shared_from_this());
    std::shared_ptr<fenmoor::AnswerExchange> exchange(self, static_cast<fenmoor::AnswerExchange*>(self.get()));
    if (auto queued = shared_->client.exchange(std::move(exchange)); !queued) {
      answer_ = std::move(queued).error();
      complete();
    }
  }

  // The answer is dropped when it comes. The client is let go now: the pending request must not
  // keep it (and so its connection, which holds the request) alive.
  void cancel() override {
    cancelled_.store(true, std::memory_order_relaxed);
    shared_.reset();
  }

  Runtime* runtime() override { return shared_->runtime.get(); }

  // The connection's thread.
  bool answered(std::optional<fenmoor::ResponseResult> answer) override {
    answer_ = fenmoor::flatten_answer(std::move(answer));
    bool wanted = !cancelled_.load(std::memory_order_relaxed);
    complete();
    return wanted;
  }

  nanobind::object take_result(nanobind::handle keep) override {
    shared_.reset();
    Convert convert = std::move(*convert_);
    convert_.reset();
    auto outcome = fenmoor::SessionClient::expect<T>(std::move(*answer_), this->payload());
    answer_.reset();
    if (!outcome) raise(RecipeError::client(std::move(outcome).error()));
    return convert(std::move(*outcome), keep);
  }

 private:
  std::shared_ptr<ClientAndRT> shared_;  // loop thread only; kept while the answer is awaited
  std::optional<Convert> convert_;
  std::atomic<bool> cancelled_{false};
  std::optional<fenmoor::SessionResult<fenmoor::Response>> answer_;
};

// The awaitable named `name` (its __qualname__ is `qualname`) that sends `payload` on the
// client's session; `keep` is held until it ends.
template <class T, class Convert>
nanobind::object exchange_awaitable(const char* name, const char* qualname, std::shared_ptr<ClientAndRT> shared,
                                    T payload, Convert convert, nanobind::handle keep = nanobind::handle()) {
  auto operation = std::make_shared<ExchangeOperation<T, Convert>>(std::move(shared), std::move(payload),
                                                                   std::move(convert));
  return make_coroutine(std::move(operation), name, qualname, keep);
}

}  // namespace orvel
