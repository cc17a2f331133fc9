// Settings every session of one orvel-local process shares, and the state they all write to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/catalog.hpp"
#include "service/job_log.hpp"
#include "service/monitor_state.hpp"
#include "service/recorder.hpp"

namespace orvel_local {

inline constexpr std::size_t default_max_models = 64;
inline constexpr std::size_t default_max_sessions = 256;

struct ServiceOptions {
  std::filesystem::path home;          // saves live under home/models; empty: no saves at all
  std::uint64_t seed = 0;              // changes every fresh model's weights (--seed)
  std::shared_ptr<Recorder> recorder;  // null unless --record
  std::shared_ptr<JobLog> job_log;     // null unless --job-log
  // What the monitoring page shows; every session writes into it.
  std::shared_ptr<MonitorState> monitor = std::make_shared<MonitorState>();
  // When set, every upgrade and every page request must carry "Authorization: Bearer KEY"
  // (--api-key or $ORVEL_LOCAL_API_KEY); the others are refused with 401.
  std::optional<std::string> api_key;
  std::size_t max_models = default_max_models;      // live models per session (--max-models)
  std::size_t max_sessions = default_max_sessions;  // sessions at once; more are refused with 503
  // The models names stand for, shared by every session (catalog.hpp).
  std::shared_ptr<Catalog> catalog = std::make_shared<Catalog>(CatalogSettings{});
};

// $XDG_DATA_HOME/orvel-local, else $HOME/.local/share/orvel-local; empty when neither is set.
std::filesystem::path default_home();

// Why `key` cannot be an API key (empty, or holding a space or a control character), or
// nullopt when it can.
std::optional<std::string> api_key_problem(std::string_view key);

// Whether an "Authorization" header value is "Bearer KEY" (the scheme in any case). The time it
// takes depends on the length of `header` only, never on where it differs from `key`.
bool authorizes(std::string_view header, std::string_view key);

}  // namespace orvel_local
