// The model handle and the Python model classes.
//
// A spawned instance lives on the service under its model tag. On this side it is one shared
// InnerModel, held by the spawn future and by every model object made from it; the handle frees
// the instance exactly once: on dealloc(), or when its last holder lets go. Model objects are
// values: the generation-setting methods return copies that share the handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nanobind/nanobind.h>

#include "fenmoor/round_trip.hpp"
#include "orvel/builder.hpp"
#include "orvel/client.hpp"
#include "orvel/asio_operation.hpp"
#include "orvel/errors.hpp"

namespace orvel {

class InnerModel {
 public:
  InnerModel(std::string model_tag, ModelBuilder builder)
      : model_tag_(std::move(model_tag)), builder_(std::move(builder)), shared_(builder_.client) {}
  InnerModel(const InnerModel&) = delete;
  InnerModel& operator=(const InnerModel&) = delete;
  // Frees the instance unless that already happened (see release()).
  ~InnerModel();

  const std::string& model_tag() const { return model_tag_; }
  const ModelBuilder& builder() const { return builder_; }
  const std::shared_ptr<ClientAndRT>& shared() const { return shared_; }

  // True for the one caller that gets to free the instance; later callers get false.
  bool claim_deallocation() {
    bool expected = false;
    return deallocated_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
  }

 private:
  // Sends DeallocModel and waits for the answer with the interpreter lock released; on one of
  // the runtime's own threads it does not wait (that could starve the connection), and after
  // interpreter exit there is nothing to wait for. A failure is logged, never raised.
  void release();

  std::string model_tag_;
  ModelBuilder builder_;
  std::shared_ptr<ClientAndRT> shared_;
  std::atomic<bool> deallocated_{false};
};

// Python class InferenceModel.
struct InferenceModel {
  fenmoor::GenerateParameters create_params;
  std::shared_ptr<InnerModel> inner;
  bool is_scalar = false;
};

// Python class TrainingModel: an InferenceModel with an optimiser step counter shared by its
// copies.
struct TrainingModel : InferenceModel {
  TrainingModel(InferenceModel model, std::shared_ptr<std::atomic<std::uint64_t>> step)
      : InferenceModel(std::move(model)), step(std::move(step)) {}
  std::shared_ptr<std::atomic<std::uint64_t>> step;
};

// `values` placed, in order, at the positions where `mask` is not 0.0 (NaN counts as non-zero),
// zeros elsewhere; fails with the client error "Vector doesn't match mask" when `values` runs
// out. Surplus values are ignored.
RecipeResult<std::vector<float>> weight_match(const std::vector<float>& values, const std::vector<float>& mask);

// ---- the request path shared by every model operation ------------------------------------------

// Sends `payload` through the session and returns the payload of the answer variant it calls
// for; a session failure becomes the module error. Throws fenmoor::ProtocolViolation on an
// answer of another variant.
template <class T>
boost::asio::awaitable<RecipeResult<typename fenmoor::RoundTrip<T>::Answer>> round_trip(
    std::shared_ptr<ClientAndRT> shared, T payload) {
  auto answer = co_await shared->client.better_push(std::move(payload));
  if (!answer) co_return RecipeError::client(std::move(answer).error());
  co_return std::move(*answer);
}

// The awaitable of a model operation named "<class_name>.<name>": body() runs on the model's
// runtime and returns boost::asio::awaitable<RecipeResult<T>>; convert(T&&, keep) builds the
// Python result on the loop thread; `keep` (a thread's metadata, say) is held until then.
template <class Body, class Convert>
nanobind::object model_operation(const InferenceModel& model, const char* name, const char* qualname, Body body,
                                 Convert convert, nanobind::handle keep = nanobind::handle()) {
  using Value = typename decltype(body())::value_type;
  return asio_awaitable(
      name, qualname, model.inner->shared()->runtime, std::move(body),
      [convert = std::move(convert)](Value&& result, nanobind::handle kept) -> nanobind::object {
        return convert(value_or_raise(std::move(result)), kept);
      },
      keep);
}

// The request that frees an instance: Ok, or the worker error / session error it met.
boost::asio::awaitable<RecipeResult<quillet::Unit>> deallocate(std::shared_ptr<ClientAndRT> shared, std::string model_tag);

// The synchronous members both model classes have, each returning the class it is called on:
// generation-setting copies that share the handle, and the spawn-time builder settings.
template <class Model, class... Base>
void bind_generation_settings(nanobind::class_<Model, Base...>& cls) {
  auto changed = [](const Model& self, auto change) {
    Model copy = self;
    change(copy.create_params);
    return copy;
  };
  cls.def("top_p", [changed](const Model& self, float top_p) { return changed(self, [&](auto& p) { p.top_p = top_p; }); },
          nanobind::arg("top_p"))
      .def("temperature",
           [changed](const Model& self, float temperature) {
             return changed(self, [&](auto& p) { p.temperature = temperature; });
           },
           nanobind::arg("temperature"))
      .def("max_gen_len",
           [changed](const Model& self, std::uint32_t max_num_tokens) {
             return changed(self, [&](auto& p) { p.max_num_tokens = max_num_tokens; });
           },
           nanobind::arg("max_num_tokens"))
      .def("get_builder_args", [](const Model& self) { return to_python_dict(self.inner->builder()); });
}

// The inference operations, bound onto InferenceModel (inference.cpp).
void bind_inference_operations(nanobind::class_<InferenceModel>& cls);

}  // namespace orvel
