// Saved models of orvel-local, under its home directory (orvel-local --home DIR).
//
// A save named NAME is the Hugging Face model folder DIR/models/NAME: config.json,
// model.safetensors, tokenizer.json, tokenizer_config.json (with the chat template), and
// orvel.json (its description), plus value_head.safetensors for a model with a scalar head.
// Other tools load it as they load any such folder. It is written into a hidden folder beside
// it, each file and the folder flushed to disk, then swapped into place, so a reader never sees
// half a save. Hidden leftovers of a save that was interrupted are removed when the service
// starts.
//
// Names are refused when they could leave the directory or hide: empty, containing '/', '\',
// "..", a NUL byte, or starting with '.'.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace orvel_local {

class Store {
 public:
  explicit Store(std::filesystem::path home) : home_(std::move(home)) {}

  static bool valid_name(std::string_view name);
  // The folder of a save; throws std::invalid_argument for a refused name, std::runtime_error
  // without a home directory.
  std::filesystem::path path_of(std::string_view name) const;

  // Writes (or replaces) the save `name`: `write` fills the folder it is given. Throws
  // std::invalid_argument for a refused name, std::runtime_error when it cannot be written.
  void save(std::string_view name, const std::function<void(const std::filesystem::path& folder)>& write) const;

  // Removes what interrupted saves left behind; returns how many.
  std::size_t remove_leftovers() const;

 private:
  std::filesystem::path home_;
};

}  // namespace orvel_local
