// orvel-local --record FILE: one JSON line per request received, appended and flushed before
// the request is answered, for tests that check what a client sent:
//
//   {"session":"<session uuid>","id":N,"stream":false,"request":<the Request as JSON>}
//
// `stream` tells a streamed request from one with a single answer. A Spawn's api_key is
// written as "<redacted>" when present (null stays null).
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

#include "fenmoor/requests.hpp"

namespace orvel_local {

std::string recorded_line(std::string_view session, std::uint64_t id, bool stream, const fenmoor::Request& request);

class Recorder {
 public:
  // Opens `file` for appending; throws std::runtime_error when it cannot.
  explicit Recorder(const std::filesystem::path& file);

  // Safe to call from any session's thread.
  void record(std::string_view session, std::uint64_t id, bool stream, const fenmoor::Request& request);

 private:
  std::mutex mutex_;
  std::ofstream out_;
};

}  // namespace orvel_local
