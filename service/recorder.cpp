/*
 * Turns requests into JSON lines and appends them to one file that several session threads may
 * share. recorded_line builds the text without touching the file, and Recorder::record adds the
 * newline and writes it under the lock.
 */
#include "service/recorder.hpp"

#include <stdexcept>
#include <variant>

#include "quillet/debug.hpp"
#include "quillet/json.hpp"

namespace orvel_local {

namespace {

const fenmoor::Spawn* spawn_of(const fenmoor::Request& request) {
  return std::get_if<fenmoor::Spawn>(&quillet::as_variant(request));
}

}  // namespace

std::string recorded_line(std::string_view session, std::uint64_t id, bool stream, const fenmoor::Request& request) {
  std::string line = "{\"session\":";
  quillet::json::append_string(line, session);
  line += ",\"id\":" + std::to_string(id) + ",\"stream\":" + (stream ? "true" : "false") + ",\"request\":";
  const fenmoor::Spawn* spawn = spawn_of(request);
  if (spawn != nullptr && spawn->api_key) {
    // The key is replaced in a copy, because the caller goes on to serve the original request.
    fenmoor::Spawn redacted = *spawn;
    redacted.api_key = std::string(quillet::debug::redacted_placeholder);
    quillet::json::encode(line, fenmoor::Request(std::move(redacted)));
  } else {
    quillet::json::encode(line, request);
  }
  line += '}';
  return line;
}

// Append mode keeps what earlier runs recorded, and binary mode keeps '\n' a single byte on every
// platform.
Recorder::Recorder(const std::filesystem::path& file) : out_(file, std::ios::app | std::ios::binary) {
  if (!out_) throw std::runtime_error("cannot open " + file.string() + " for recording");
}

void Recorder::record(std::string_view session, std::uint64_t id, bool stream, const fenmoor::Request& request) {
  std::string line = recorded_line(session, id, stream, request);
  line += '\n';
  // Encoding is done before the lock is taken; write and flush share it, so lines of different
  // sessions cannot mix.
  std::lock_guard<std::mutex> lock(mutex_);
  out_.write(line.data(), static_cast<std::streamsize>(line.size()));
  out_.flush();
}

}  // namespace orvel_local
