/*
 * Takes a nested request variant down to its innermost payload and picks, at compile time, the
 * handler overload that accepts it. A request can be answered in one call, started with a callback
 * that receives the result later, or answered as a series of emitted items, and in each case a
 * std::exception from the handler becomes an error result. The handlers work on one map of live
 * models, looked up by tag and emptied when the session releases them. The grader configuration is
 * answered here too, from the request and the service's URL alone.
 */
#include "service/handlers.hpp"

#include <exception>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

#include "quillet/describe.hpp"

namespace orvel_local {

namespace {

using fenmoor::ResponseResult;

// Each level passes down the name of the variant it holds, so the name returned is the one given
// by the innermost enum.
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

// Calls `f` with the payload at the bottom of the nested request enums.
template <class Payload, class F>
decltype(auto) visit_payload(const Payload& payload, F&& f) {
  // std::visit needs one return type for all alternatives, so `f` must return the same type for
  // every payload, including those it does not handle.
  if constexpr (quillet::OneOfType<Payload>) {
    return std::visit([&](const auto& inner) -> decltype(auto) { return visit_payload(inner, f); },
                      quillet::as_variant(payload));
  } else {
    return f(payload);
  }
}

// A stable id per grader key: the same key always names the same grader.
std::string grader_id_for(const std::string& key) {
  // The id is a SHA-1 name-based UUID, a pure function of the text, so it survives restarts
  // without being stored. Changing the prefix would change every grader's id.
  static const boost::uuids::name_generator_sha1 generate(boost::uuids::ns::url());
  return boost::uuids::to_string(generate("orvel-local:grader:" + key));
}

}  // namespace

std::string request_name(const fenmoor::Request& request) { return innermost_name(request, "Request"); }

bool is_quick(const fenmoor::Request& request) {
  return visit_payload(request, []<class Payload>(const Payload&) {
    return std::is_same_v<Payload, fenmoor::GetGraderConfigRequest> ||
           std::is_same_v<Payload, fenmoor::SpawnedModelsRequest> ||
           std::is_same_v<Payload, fenmoor::GetStatsRequest> || std::is_same_v<Payload, fenmoor::GetModelInfoRequest>;
  });
}

Handlers::Handlers(std::string http_url, std::shared_ptr<const ServiceOptions> options)
    : http_url_(std::move(http_url)), options_(std::move(options)) {}

// Walks down the nested request enums (Request -> FrontRequest -> GeneralReq -> ...) to the
// payload, and answers it with its `on` overload when there is one.
template <class Payload>
ResponseResult Handlers::dispatch(const Payload& payload, std::string_view name) {
  // The overload is looked for before descending, so an `on` taking a whole enum would win over
  // those for its variants. Declaring an overload is enough to have its payload served.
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

ResponseResult Handlers::answer(const fenmoor::Request& request) {
  try {
    return dispatch(request, "Request");
  } catch (const std::exception& e) {
    return ResponseResult::err(e.what());
  }
}

bool Handlers::start(const fenmoor::Request& request, Reply reply) {
  return visit_payload(request, [&]<class Payload>(const Payload& payload) {
    if constexpr (requires { begin(payload, reply); }) {
      try {
        // begin receives its own copy of the callback, so `reply` can still be called in the
        // catch. For a single answer, a begin must not throw once it has replied or queued work
        // that will.
        begin(payload, reply);
      } catch (const std::exception& e) {
        reply(ResponseResult::err(e.what()));
      }
      return true;
    } else {
      return false;
    }
  });
}

void Handlers::answer_stream(const fenmoor::Request& request, const Emit& emit) {
  // A spawn streams its progress; every other request streams its one answer.
  if (const auto* spawn_request = std::get_if<fenmoor::Spawn>(&quillet::as_variant(request))) {
    try {
      emit(spawn(*spawn_request, emit));
    } catch (const std::exception& e) {
      emit(ResponseResult::err(e.what()));
    }
    return;
  }
  emit(answer(request));
}

// The reference stays valid while other models are added or removed, but not once this entry is
// erased or release_models has run.
ModelInstance& Handlers::live(const std::string& tag) {
  auto found = models_.find(tag);
  if (found == models_.end()) throw std::invalid_argument("no model with tag \"" + tag + "\" is live in this session");
  return found->second;
}

std::vector<std::string> Handlers::live_tags() const {
  std::vector<std::string> tags;
  for (const auto& entry : models_) tags.push_back(entry.first);
  return tags;
}

std::vector<std::string> Handlers::release_models() {
  auto tags = live_tags();
  // The flags are set while the instances still exist, because clearing the map destroys the
  // entries through which they are reached.
  for (auto& [tag, instance] : models_) *instance.cancelled = true;
  models_.clear();
  return tags;
}

ResponseResult Handlers::on(const fenmoor::GetGraderConfigRequest& request) {
  // An absent use_case is written as null, so the key is present either way.
  nlohmann::ordered_json config = {
      {"key", request.grader_key},
      {"use_case", request.use_case ? nlohmann::ordered_json(*request.use_case) : nlohmann::ordered_json(nullptr)},
      {"served_by", "orvel-local"},
  };
  fenmoor::GraderConfigResponse response;
  // The id depends on the key alone: requests with the same key but different use cases get the
  // same id.
  response.grader_id = grader_id_for(request.grader_key);
  response.key = request.grader_key;
  response.name = "orvel-local grader " + request.grader_key;
  response.orvel_url = http_url_;
  response.grader_config_json = config.dump();
  return ResponseResult::ok(fenmoor::Response(std::move(response)));
}

}  // namespace orvel_local
