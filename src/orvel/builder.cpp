// The Python class ModelBuilder: path normalisation, the refining methods and the settings dict.
#include "orvel/builder.hpp"

#include <nanobind/stl/string.h>

#include "orvel/arguments.hpp"
#include "orvel/bindings.hpp"
#include "orvel/py_json.hpp"
#include "providers/model_uri.hpp"
#include "quillet/json.hpp"

namespace nb = nanobind;

namespace orvel {

namespace {

// The match is on this bare prefix, without "://", so "model_registry_x" counts as already
// normalised too.
constexpr std::string_view registry_scheme = "model_registry";
constexpr std::uint64_t spawn_ttft_ms = 36'000'000;  // ten hours

}  // namespace

ModelPath normalise_model_path(std::string_view path) {
  if (path.size() >= registry_scheme.size() && path.starts_with(registry_scheme)) return {std::string(path), {}};
  auto url = providers::read_model_uri(path);
  if (!url) return {std::string(registry_scheme) + "://" + std::string(path), {}};
  ModelPath out{url->scheme + "://" + url->host.value_or(""), {}};
  if (url->query) out.api_key = providers::form_value(*url->query, "api_key");
  return out;
}

ModelBuilder new_model_builder(std::shared_ptr<ClientAndRT> client, std::string_view path, std::uint32_t kv_cache_len,
                               std::uint32_t tokens_to_generate) {
  // Fields not set below keep their defaults: no tp, no extra_params, and both flags false. A key
  // found in the path's query becomes the builder's key until api_key() replaces it.
  ModelPath normalised = normalise_model_path(path);
  ModelBuilder builder;
  builder.path = std::move(normalised.path);
  builder.api_key = std::move(normalised.api_key);
  builder.kv_cache_len = kv_cache_len;
  builder.create_params.max_num_tokens = tokens_to_generate;
  builder.create_params.max_ttft_ms = spawn_ttft_ms;
  builder.client = std::move(client);
  return builder;
}

// Python dicts keep insertion order, so the order of the assignments below is the order of the
// keys; moving a line changes the output. The tool URIs, extra_params and the client get no key
// here.
nb::dict to_python_dict(const ModelBuilder& builder) {
  const fenmoor::GenerateParameters& params = builder.create_params;
  nb::list stop_sequences;
  for (const auto& stop : params.stop_sequences) stop_sequences.append(text_object(stop));
  nb::dict create_params;
  create_params["stop_sequences"] = stop_sequences;
  // An unset limit becomes None, while a limit of 0 stays the integer 0.
  create_params["max_num_tokens"] = params.max_num_tokens ? nb::object(nb::int_(*params.max_num_tokens)) : nb::none();
  // Widening keeps the exact f32 value, so a temperature of 0.7 shows in Python as
  // 0.699999988079071.
  create_params["temperature"] = nb::float_(static_cast<double>(params.temperature));
  create_params["top_p"] = nb::float_(static_cast<double>(params.top_p));
  create_params["serialized_python"] = text_object(params.serialized_python);
  create_params["max_ttft_ms"] = nb::int_(params.max_ttft_ms);

  nb::dict inf_info;
  inf_info["kv_cache_len"] = nb::int_(builder.kv_cache_len);
  inf_info["create_params"] = create_params;

  nb::dict out;
  out["tp"] = builder.tp ? nb::object(nb::int_(*builder.tp)) : nb::none();
  out["path"] = text_object(builder.path);
  out["is_lora"] = nb::bool_(builder.is_lora);
  out["inf_info"] = inf_info;
  out["override_with_scalar_head"] = nb::bool_(builder.override_with_scalar_head);
  out["api_key"] = builder.api_key ? nb::object(text_object(*builder.api_key)) : nb::none();
  return out;
}

namespace {

// Each refining method: a copy with one change.
template <class Change>
ModelBuilder changed(const ModelBuilder& self, Change change) {
  // The change is applied to the copy alone, so Python code that still holds `self` sees no
  // difference. The client pointer is copied with the rest, so both builders use one session.
  ModelBuilder copy = self;
  change(copy);
  return copy;
}

// Without keywords the result is a plain copy that keeps earlier extra parameters. Otherwise the
// new text replaces the old one whole: extra_params(a=1) followed by extra_params(b=2) leaves only
// b.
ModelBuilder with_extra_params(const ModelBuilder& self, nb::kwargs extra_params) {
  if (extra_params.size() == 0) return self;
  auto json = py_to_json(extra_params);
  if (!json) raise(json.error());
  std::string text;
  quillet::json::append_value(text, *json);
  return changed(self, [&](ModelBuilder& b) { b.extra_params = std::move(text); });
}

}  // namespace

void bind_model_builder(nb::module_& m) {
  nb::class_<ModelBuilder>(m, "ModelBuilder")
      .def("tp", [](const ModelBuilder& self, std::uint32_t tp) { return changed(self, [&](ModelBuilder& b) { b.tp = tp; }); },
           nb::arg("tp"))
      .def("tools",
           [](const ModelBuilder& self, nb::handle tools) {
             // The Python list is converted before the builder is copied; a second call to tools()
             // replaces the earlier list instead of adding to it.
             auto uris = text_list_argument(tools, "tools");
             return changed(self, [&](ModelBuilder& b) { b.create_params.tool_uris = std::move(uris); });
           },
           nb::arg("tools"))
      .def("api_key",
           [](const ModelBuilder& self, std::string api_key) {
             // Takes the place of a key that normalise_model_path() read from the path's query.
             return changed(self, [&](ModelBuilder& b) { b.api_key = std::move(api_key); });
           },
           nb::arg("api_key"))
      .def("into_scoring_model",
           [](const ModelBuilder& self) { return changed(self, [](ModelBuilder& b) { b.override_with_scalar_head = true; }); })
      .def("with_adapter", [](const ModelBuilder& self) { return changed(self, [](ModelBuilder& b) { b.is_lora = true; }); })
      .def("extra_params", &with_extra_params)
      .def("to_python_dict", &to_python_dict)
      .def("spawn_inference_with_progress", &spawn_inference, nb::arg("name"))
      .def("spawn_train_with_progress", &spawn_training, nb::arg("name"), nb::arg("max_batch_size"));
  // Bound after ModelBuilder, so the names of the spawn futures follow it in the module.
  bind_spawn_futures(m);
}

}  // namespace orvel
