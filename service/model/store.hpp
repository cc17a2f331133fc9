// Saved weights of orvel-local, under its home directory (orvel-local --home DIR).
//
// A save named NAME is the file DIR/models/NAME.orvw, written to a temporary file beside it and
// renamed into place, so a reader never sees half a save. Its layout, all numbers
// little-endian:
//
//   8 bytes   "ORVLWGT1"
//   u64       parameter count (Weights::parameter_count; a file of another layout is refused)
//   u32       description length in bytes, then the description (UTF-8 text)
//   f32 x parameter count, the flat weight vector in the order of weights.hpp
//
// Without a home directory there are no saves: nothing loads and saving fails.
//
// Names are refused when they could leave the directory or hide: empty, containing '/', '\',
// "..", a NUL byte, or starting with '.'.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "service/model/init.hpp"
#include "service/model/weights.hpp"

namespace orvel_local::model {

struct SavedModel {
  Weights weights;
  std::string description;
};

class Store {
 public:
  explicit Store(std::filesystem::path home) : home_(std::move(home)) {}

  const std::filesystem::path& home() const { return home_; }
  static bool valid_name(std::string_view name);
  // The file of a save; throws std::invalid_argument for a refused name.
  std::filesystem::path path_of(std::string_view name) const;

  bool contains(std::string_view name) const;
  // Writes (or replaces) the save `name`. Throws std::invalid_argument for a refused name,
  // std::runtime_error when the file cannot be written.
  void save(std::string_view name, const SavedModel& model) const;
  // The save `name`, or nothing when there is none. Throws std::invalid_argument for a refused
  // name, std::runtime_error for a file that cannot be read or is not a save.
  std::optional<SavedModel> load(std::string_view name, const Progress& progress = {}) const;

  // What model_registry://NAME spawns: the save NAME when there is one, else fresh weights for
  // NAME and `seed`.
  SavedModel registry_model(std::string_view name, std::uint64_t seed, const Progress& progress = {}) const;

 private:
  std::filesystem::path home_;
};

}  // namespace orvel_local::model
