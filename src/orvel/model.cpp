// The model handle's lifetime and the Python class InferenceModel's own members; the
// operations that talk to the model are in inference.cpp.
#include "orvel/model.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nanobind/stl/string.h>

#include "orvel/arguments.hpp"
#include "orvel/bindings.hpp"
#include "tracing/log.hpp"

namespace nb = nanobind;
namespace asio = boost::asio;

namespace orvel {

namespace {

constexpr std::string_view log_target = "orvel::model";

void warn_failed_release(const fenmoor::SessionError& error) {
  tracing::emit(tracing::Level::Warn, log_target, "Error when deallocating model in drop: " + error.debug());
}

fenmoor::SessionResult<void> dealloc_outcome(std::optional<fenmoor::ResponseResult> answer) {
  auto response = fenmoor::flatten_answer(std::move(answer));
  if (!response) return std::move(response).error();
  auto* result = std::get_if<fenmoor::UnitResult>(&*response);
  if (!result) throw fenmoor::ProtocolViolation("did not receive the expected response type for DeallocModel");
  return fenmoor::into_unit_result(std::move(*result));
}

}  // namespace

InnerModel::~InnerModel() {
  if (claim_deallocation()) release();
}

void InnerModel::release() {
  // After interpreter exit every connection is closed, and the service frees a session's models
  // when its session ends: there is nothing to send and nothing worth a warning.
  if (runtimes_shut_down()) return;
  auto queued = shared_->client.push(fenmoor::Request(fenmoor::DeallocModelRequest{model_tag_}));
  if (!queued) return warn_failed_release(queued.error());
  if (shared_->runtime->running_in_this_thread()) {
    // Waiting here could hold up the very threads that must deliver the answer.
    asio::co_spawn(
        shared_->runtime->executor(),
        [shared = shared_, answer = std::move(*queued)]() mutable -> asio::awaitable<void> {
          auto outcome = co_await shared->client.flatten(std::move(answer));
          if (!outcome) warn_failed_release(outcome.error());
        },
        asio::detached);
    return;
  }
  // The answer must come while this thread waits, even when it is the loop's that runs the work.
  shared_->runtime->take_back();
  std::optional<fenmoor::ResponseResult> answer;
  if (PyGILState_Check()) {
    nb::gil_scoped_release unlocked;
    answer = queued->receive_blocking();
  } else {
    answer = queued->receive_blocking();
  }
  try {
    auto outcome = dealloc_outcome(std::move(answer));
    if (!outcome) warn_failed_release(outcome.error());
  } catch (const fenmoor::ProtocolViolation& e) {
    tracing::emit(tracing::Level::Warn, log_target, std::string("Error when deallocating model in drop: ") + e.what());
  }
}

asio::awaitable<RecipeResult<quillet::Unit>> deallocate(std::shared_ptr<ClientAndRT> shared, std::string model_tag) {
  auto result = co_await round_trip(std::move(shared), fenmoor::DeallocModelRequest{std::move(model_tag)});
  if (!result) co_return std::move(result).error();
  auto unit = fenmoor::into_unit_result(std::move(*result));
  if (!unit) co_return RecipeError::client(std::move(unit).error());
  co_return quillet::Unit{};
}

RecipeResult<std::vector<float>> weight_match(const std::vector<float>& values, const std::vector<float>& mask) {
  std::vector<float> out(mask.size(), 0.0f);
  std::size_t next = 0;
  for (std::size_t j = 0; j < mask.size(); ++j) {
    if (mask[j] == 0.0f) continue;
    if (next == values.size())
      return RecipeError::client_text("Vector doesn't match mask");
    out[j] = values[next++];
  }
  return out;
}

namespace {

nb::object dealloc(const InferenceModel& self) {
  auto inner = self.inner;
  return model_operation(
      self, "dealloc", "InferenceModel.dealloc",
      [inner]() -> asio::awaitable<RecipeResult<quillet::Unit>> {
        if (!inner->claim_deallocation()) co_return quillet::Unit{};
        co_return co_await deallocate(inner->shared(), inner->model_tag());
      },
      [](quillet::Unit, nb::handle) -> nb::object { return nb::none(); });
}

}  // namespace

void bind_inference_model(nb::module_& m) {
  nb::class_<InferenceModel> cls(m, "InferenceModel");
  cls.def("is_scalar", [](const InferenceModel& self) { return self.is_scalar; }).def("dealloc", &dealloc);
  bind_generation_settings(cls);
  bind_inference_operations(cls);
}

}  // namespace orvel
