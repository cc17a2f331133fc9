// Settings every session of one orvel-local process shares.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "service/recorder.hpp"

namespace orvel_local {

struct ServiceOptions {
  std::filesystem::path home;          // saves live under home/models; empty: no saves at all
  std::uint64_t seed = 0;              // changes every fresh model's weights (--seed)
  std::shared_ptr<Recorder> recorder;  // null unless --record
};

// $XDG_DATA_HOME/orvel-local, else $HOME/.local/share/orvel-local; empty when neither is set.
std::filesystem::path default_home();

}  // namespace orvel_local
