// Spawning: the Spawn request of a builder, and the spawn futures through which a recipe
// watches the instance load and then takes its model.
#include <atomic>
#include <memory>

#include <boost/asio/use_awaitable.hpp>
#include <nanobind/stl/string.h>

#include "orvel/asio_operation.hpp"
#include "orvel/builder.hpp"
#include "orvel/model.hpp"
#include "providers/providers.hpp"
#include "quillet/client_error.hpp"

namespace nb = nanobind;
namespace asio = boost::asio;

namespace orvel {

namespace {

// Builds the request for both kinds of spawn. What the builder fixes (path, cache length, LoRA,
// tp, scalar head) is read here, while what differs between inference and training comes in as
// arguments.
fenmoor::Spawn spawn_request(const ModelBuilder& builder, const std::string& name, std::uint32_t max_seqlen,
                             std::optional<std::uint32_t> max_tokens_in_train_batch, bool is_trainable,
                             std::optional<std::string> extra_params, std::optional<std::string> api_key) {
  // The arguments go by position, and several neighbours are plain integers or empty optionals, so
  // two swapped values would still compile.
  auto spawn = fenmoor::Spawn::new_without_ranks(name, std::nullopt, builder.path, 1, 1, 0, "", true,
                                                 builder.kv_cache_len, max_seqlen, builder.is_lora ? 4 : 0,
                                                 std::nullopt, max_tokens_in_train_batch, std::nullopt, is_trainable,
                                                 std::move(extra_params), std::nullopt);
  spawn.tp = builder.tp;
  spawn.spawn_lora = builder.is_lora;
  spawn.override_with_scalar_head = builder.override_with_scalar_head;
  spawn.api_key = std::move(api_key);
  return spawn;
}

}  // namespace

// Only a model of an outside provider gets a key: the builder's, else the provider's variable.
fenmoor::Spawn inference_spawn_request(const ModelBuilder& builder, const std::string& name) {
  std::optional<std::string> api_key;
  // When the path names no provider, the key stays empty and the builder's own key is left out of
  // the request, even if one was set.
  if (auto provider = providers::try_info_from_uri(builder.path))
    api_key = providers::or_env(builder.api_key, provider->first->env_api_key());
  return spawn_request(builder, name, 0, std::nullopt, false, builder.extra_params, std::move(api_key));
}

fenmoor::Spawn training_spawn_request(const ModelBuilder& builder, const std::string& name,
                                      std::uint32_t max_batch_size) {
  // One number fills two limits: a max_batch_size of 4096 becomes both max_seqlen and
  // max_tokens_in_train_batch. The builder's extra_params and api_key are not passed on, unlike
  // for inference.
  return spawn_request(builder, name, max_batch_size, max_batch_size, true, std::nullopt, std::nullopt);
}

namespace {

// ---- the futures --------------------------------------------------------------------------------

// The progress of one spawn stream. Only the operation that holds the borrow touches it.
struct SpawnState {
  // Each item can be taken once, so two concurrent readers would split the stream between them;
  // the borrow rules that out.
  fenmoor::AnswerReceiver receiver;
  // The last reported fraction. Exactly 1.0f means finished: next_progress() and ready_model()
  // compare with it directly.
  float progress = 0.0f;
  // Atomic because the borrow is taken on the caller's thread but may be given back on the one
  // running the operation.
  std::atomic<bool> borrowed{false};
  // The handle of the instance being spawned. A spawn the service refused created nothing: its
  // handle must never free the tag, which may name another live instance.
  std::weak_ptr<InnerModel> model;

  // The pointer is weak, so the state does not prolong the handle's life; once the handle is gone
  // there is nothing left to claim.
  void failed() {
    if (auto inner = model.lock()) inner->claim_deallocation();
  }
};

// Copies share one stream, one borrow and one handle, because they copy the pointers. The derived
// types add no data: they supply the names shown to Python and select the model_object() overload.
struct SpawnFuture {
  fenmoor::GenerateParameters create_params;
  std::shared_ptr<SpawnState> spawn;
  std::shared_ptr<InnerModel> inner;
};
struct SpawnInferenceFuture : SpawnFuture {
  static constexpr const char* qualname_await_progress = "SpawnInferenceFuture._await_progress";
  static constexpr const char* qualname_get = "SpawnInferenceFuture.get";
};
struct SpawnTrainingFuture : SpawnFuture {
  static constexpr const char* qualname_await_progress = "SpawnTrainingFuture._await_progress";
  static constexpr const char* qualname_get = "SpawnTrainingFuture.get";
};

// The exclusive borrow a future method holds while its awaitable lives or runs.
using Borrow = std::shared_ptr<void>;

// Must run with the interpreter lock held, since it may set a Python error. exchange() reads and
// sets the flag in one step, so of two simultaneous callers just one gets the borrow.
Borrow borrow(const std::shared_ptr<SpawnState>& state) {
  if (state->borrowed.exchange(true, std::memory_order_acquire)) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    throw nb::python_error();
  }
  // A shared_ptr to null still runs its deleter when the last copy goes, and that is what clears
  // the flag. The captured state keeps the flag alive until then. The release store pairs with the
  // acquire above, so the next borrower sees the progress written by the previous one, even from
  // another thread.
  return Borrow(nullptr, [state](void*) { state->borrowed.store(false, std::memory_order_release); });
}

// Takes at most one item from the stream per call. Once finished, it answers 1.0 without touching
// the receiver, so further calls do not wait for an item that may never come.
asio::awaitable<RecipeResult<float>> next_progress(std::shared_ptr<SpawnState> state) {
  if (state->progress == 1.0f) co_return 1.0f;
  auto item = co_await state->receiver.async_receive(asio::use_awaitable);
  if (!item) {
    // Marks the handle before the error is returned, because the caller may drop the last
    // reference to the model as soon as it sees the error.
    state->failed();
    co_return RecipeError::client_text("No response");
  }
  if (!item->is_ok()) {
    state->failed();
    co_return RecipeError::http(quillet::peer_text(std::get<1>(*item)));
  }
  const fenmoor::Response& response = std::get<0>(*item);
  if (const auto* report = std::get_if<fenmoor::ProgressResponse>(&response)) {
    // Both numbers are converted before dividing, as integer division would give 0 until the end:
    // 3 of 4 gives 0.75. 4 of 4 gives exactly 1.0, which counts as finished just like a
    // UnitResult, and no later item is read.
    state->progress = static_cast<float>(report->current) / static_cast<float>(report->total);
    co_return state->progress;
  }
  if (std::holds_alternative<fenmoor::UnitResult>(response)) {
    state->progress = 1.0f;
    co_return 1.0f;
  }
  co_return RecipeError::client_text("Internal Error, wrong type");
}

// Reads whatever is left of the stream, then asks for the model's info. With reports of 1 of 2 and
// 2 of 2 the loop runs twice; if the recipe has already awaited progress up to 1.0, it does not
// run at all.
asio::awaitable<RecipeResult<bool>> ready_model(std::shared_ptr<SpawnState> state, std::shared_ptr<InnerModel> inner) {
  while (state->progress != 1.0f) {
    auto progress = co_await next_progress(state);
    if (!progress) co_return std::move(progress).error();
  }
  auto info = co_await round_trip(inner->shared(), fenmoor::GetModelInfoRequest{inner->model_tag()});
  // failed() is not called here: the instance has loaded by now, so its handle must still free the
  // tag.
  if (!info) co_return std::move(info).error();
  co_return info->scalar_head;
}

template <class Future>
nb::object await_progress(const Future& self) {
  // The borrow is taken in the capture, when the method is called and not when its result is
  // awaited. A second call while the first awaitable lives therefore raises at once.
  return asio_awaitable(
      "_await_progress", Future::qualname_await_progress, self.inner->shared()->runtime,
      [state = self.spawn, token = borrow(self.spawn)]() mutable {
        // State and token are passed as parameters because a coroutine moves those into its own
        // frame. The unnamed Borrow thus lasts as long as the frame, whatever happens to the outer
        // lambda.
        return [](std::shared_ptr<SpawnState> state, Borrow) -> asio::awaitable<RecipeResult<float>> {
          co_return co_await next_progress(std::move(state));
        }(state, std::move(token));
      },
      [](RecipeResult<float>&& progress, nb::handle) -> nb::object {
        return nb::float_(static_cast<double>(value_or_raise(std::move(progress))));
      });
}

// The model a future gives: an InferenceModel, or a TrainingModel with a new step counter.
nb::object model_object(const SpawnInferenceFuture&, InferenceModel model) { return nb::cast(std::move(model)); }
nb::object model_object(const SpawnTrainingFuture&, InferenceModel model) {
  // The count starts at 1 and is shared by copies of this model. Another get() on the same future
  // makes a separate counter, although both models share the same inner handle.
  return nb::cast(TrainingModel(std::move(model), std::make_shared<std::atomic<std::uint64_t>>(1)));
}

template <class Future>
nb::object get_model(const Future& self) {
  // Holds the same borrow as await_progress(), so the two cannot read the stream at once. After it
  // ends get() may be called again; progress is then 1.0 and only the model info is requested
  // anew.
  return asio_awaitable(
      "get", Future::qualname_get, self.inner->shared()->runtime,
      [state = self.spawn, inner = self.inner, token = borrow(self.spawn)]() mutable {
        return [](std::shared_ptr<SpawnState> state, std::shared_ptr<InnerModel> inner,
                  Borrow) -> asio::awaitable<RecipeResult<bool>> {
          co_return co_await ready_model(std::move(state), std::move(inner));
        }(state, inner, std::move(token));
      },
      [params = self.create_params, inner = self.inner](RecipeResult<bool>&& is_scalar, nb::handle) -> nb::object {
        bool scalar = value_or_raise(std::move(is_scalar));
        // Future{} is an empty value that only selects the overload: InferenceModel or
        // TrainingModel.
        return model_object(Future{}, InferenceModel{params, inner, scalar});
      });
}

// ---- spawning -----------------------------------------------------------------------------------

template <class Future>
nb::object spawn(const ModelBuilder& builder, std::string name, fenmoor::Spawn request, const char* method_name,
                 const char* qualname) {
  // The lambda is itself the coroutine and reads its captures after it has first suspended, so the
  // lambda object must outlive the coroutine.
  return asio_awaitable(
      method_name, qualname, builder.client->runtime,
      [builder, name = std::move(name), request = std::move(request)]() -> asio::awaitable<RecipeResult<Future>> {
        auto receiver = builder.client->client.push_stream(fenmoor::Request(request));
        // Returns before an InnerModel exists, so a request that could not be sent leaves no
        // handle that would later free the tag.
        if (!receiver) co_return RecipeError::client(std::move(receiver).error());
        Future future;
        future.create_params = builder.create_params;
        future.spawn = std::make_shared<SpawnState>();
        future.spawn->receiver = std::move(*receiver);
        future.inner = std::make_shared<InnerModel>(name, builder);
        future.spawn->model = future.inner;
        // Given back before any item of the stream is read: loading is followed through the
        // future's own methods.
        co_return future;
      },
      [](RecipeResult<Future>&& future, nb::handle) -> nb::object { return nb::cast(value_or_raise(std::move(future))); });
}

}  // namespace

nb::object spawn_inference(const ModelBuilder& builder, std::string name) {
  // Must come before the call below, which moves name away.
  auto request = inference_spawn_request(builder, name);
  return spawn<SpawnInferenceFuture>(builder, std::move(name), std::move(request), "spawn_inference_with_progress",
                                     "ModelBuilder.spawn_inference_with_progress");
}

nb::object spawn_training(const ModelBuilder& builder, std::string name, std::uint32_t max_batch_size) {
  auto request = training_spawn_request(builder, name, max_batch_size);
  return spawn<SpawnTrainingFuture>(builder, std::move(name), std::move(request), "spawn_train_with_progress",
                                    "ModelBuilder.spawn_train_with_progress");
}

// A new inference instance "<tag>_clone" from the builder a training model was spawned from.
nb::object clone_inference_model(const TrainingModel& self) {
  const ModelBuilder& builder = self.inner->builder();
  std::string name = self.inner->model_tag() + "_clone";
  auto request = inference_spawn_request(builder, name);
  // Unlike spawn(), this waits for the whole load and gives the model itself, without reporting
  // progress. The builder is copied into the lambda because the training model that owns it may be
  // gone before the coroutine runs.
  return asio_awaitable(
      "clone_inf", "TrainingModel.clone_inf", builder.client->runtime,
      [builder, name = std::move(name), request = std::move(request)]() -> asio::awaitable<RecipeResult<InferenceModel>> {
        auto receiver = builder.client->client.push_stream(fenmoor::Request(request));
        if (!receiver) co_return RecipeError::client(std::move(receiver).error());
        // No borrow is needed, since this state never leaves the coroutine.
        auto state = std::make_shared<SpawnState>();
        state->receiver = std::move(*receiver);
        auto inner = std::make_shared<InnerModel>(name, builder);
        state->model = inner;
        auto is_scalar = co_await ready_model(state, inner);
        if (!is_scalar) co_return std::move(is_scalar).error();
        co_return InferenceModel{builder.create_params, std::move(inner), *is_scalar};
      },
      [](RecipeResult<InferenceModel>&& model, nb::handle) -> nb::object { return nb::cast(value_or_raise(std::move(model))); });
}

void bind_spawn_futures(nb::module_& m) {
  // Made only by the spawns: the classes are no attributes of the module, and so are kept alive
  // by a reference of their own for the life of the process.
  nb::class_<SpawnInferenceFuture>(m, "SpawnInferenceFuture")
      .def("_await_progress", &await_progress<SpawnInferenceFuture>)
      .def("get", &get_model<SpawnInferenceFuture>)
      .inc_ref();
  nb::class_<SpawnTrainingFuture>(m, "SpawnTrainingFuture")
      .def("_await_progress", &await_progress<SpawnTrainingFuture>)
      .def("get", &get_model<SpawnTrainingFuture>)
      .inc_ref();
  // Removes only the module's name for the class. The type stays registered with nanobind, so
  // nb::cast() in spawn() still finds it.
  nb::delattr(m, "SpawnInferenceFuture");
  nb::delattr(m, "SpawnTrainingFuture");
}

}  // namespace orvel
