#include "service/handlers.hpp"

#include <utility>
#include <variant>

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

#include "quillet/describe.hpp"

namespace orvel_local {

namespace {

using fenmoor::ResponseResult;

template <class Payload>
std::string innermost_name(const Payload& payload, std::string_view name) {
  if constexpr (quillet::OneOfType<Payload>) {
    constexpr auto description = quillet::description_of<Payload>();
    return std::visit([&](const auto& inner) { return innermost_name(inner, description.variants[payload.index()]); },
                      quillet::as_variant(payload));
  } else {
    return std::string(name);
  }
}

// A stable id per grader key: the same key always names the same grader.
std::string grader_id_for(const std::string& key) {
  static const boost::uuids::name_generator_sha1 generate(boost::uuids::ns::url());
  return boost::uuids::to_string(generate("orvel-local:grader:" + key));
}

}  // namespace

std::string request_name(const fenmoor::Request& request) { return innermost_name(request, "Request"); }

Handlers::Handlers(std::string http_url) : http_url_(std::move(http_url)) {}

// Walks down the nested request enums (Request -> FrontRequest -> GeneralReq -> ...) to the
// payload, and answers it with its `on` overload when there is one.
template <class Payload>
ResponseResult Handlers::dispatch(const Payload& payload, std::string_view name) {
  if constexpr (requires { on(payload); }) {
    return on(payload);
  } else if constexpr (quillet::OneOfType<Payload>) {
    constexpr auto description = quillet::description_of<Payload>();
    return std::visit([&](const auto& inner) { return dispatch(inner, description.variants[payload.index()]); },
                      quillet::as_variant(payload));
  } else {
    return ResponseResult::err("orvel-local does not serve " + std::string(name) + " requests yet");
  }
}

ResponseResult Handlers::answer(const fenmoor::Request& request) { return dispatch(request, "Request"); }

void Handlers::answer_stream(const fenmoor::Request& request, const Emit& emit) {
  // No request streams more than its one answer yet.
  emit(answer(request));
}

ResponseResult Handlers::on(const fenmoor::GetGraderConfigRequest& request) {
  nlohmann::ordered_json config = {
      {"key", request.grader_key},
      {"use_case", request.use_case ? nlohmann::ordered_json(*request.use_case) : nlohmann::ordered_json(nullptr)},
      {"served_by", "orvel-local"},
  };
  fenmoor::GraderConfigResponse response;
  response.grader_id = grader_id_for(request.grader_key);
  response.key = request.grader_key;
  response.name = "orvel-local grader " + request.grader_key;
  response.orvel_url = http_url_;
  response.grader_config_json = config.dump();
  return ResponseResult::ok(fenmoor::Response(std::move(response)));
}

ResponseResult Handlers::on(const fenmoor::SpawnedModelsRequest&) {
  fenmoor::ActiveModelsResponse response;
  response.spawned_models.assign(spawned_tags_.begin(), spawned_tags_.end());
  return ResponseResult::ok(fenmoor::Response(std::move(response)));
}

}  // namespace orvel_local
