// Settings every session of one orvel-local process shares, and the state they all write to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "service/job_log.hpp"
#include "service/monitor_state.hpp"
#include "service/recorder.hpp"

namespace orvel_local {

struct ServiceOptions {
  std::filesystem::path home;          // saves live under home/models; empty: no saves at all
  std::uint64_t seed = 0;              // changes every fresh model's weights (--seed)
  std::shared_ptr<Recorder> recorder;  // null unless --record
  std::shared_ptr<JobLog> job_log;     // null unless --job-log
  // What the monitoring page shows; every session writes into it.
  std::shared_ptr<MonitorState> monitor = std::make_shared<MonitorState>();
};

// $XDG_DATA_HOME/orvel-local, else $HOME/.local/share/orvel-local; empty when neither is set.
std::filesystem::path default_home();

}  // namespace orvel_local
