/*
 * Keeps named models on disk and reads them back, checking their format on the way in. Names pass
 * through path_of(), which validates them before building a path, so the public operations share
 * one rule. save() encodes the whole model in memory before it touches the target, and load()
 * reads the whole file before decode() checks and unpacks it. registry_model() puts load() in
 * front of the creation of fresh weights.
 */
#include "service/model/store.hpp"

#include <atomic>
#include <bit>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace orvel_local::model {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view magic = "ORVLWGT1";
constexpr std::string_view extension = ".orvw";
constexpr std::size_t progress_steps = 4;

// Writes the lowest byte first whatever the byte order of the machine: 0x0102 in two bytes becomes
// 02 01.
void put_le(std::string& out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::uint64_t get_le(std::string_view in, std::size_t at, std::size_t bytes) {
  std::uint64_t value = 0;
  // The cast to unsigned char stops bytes of 0x80 and above from being sign-extended into the
  // higher bits.
  for (std::size_t i = 0; i < bytes; ++i) value |= std::uint64_t(static_cast<unsigned char>(in[at + i])) << (8 * i);
  return value;
}

std::string encode(const SavedModel& model) {
  std::string out(magic);
  put_le(out, Weights::parameter_count, 8);
  put_le(out, model.description.size(), 4);
  out += model.description;
  out.reserve(out.size() + 4 * Weights::parameter_count);
  // bit_cast stores the exact bits of each float, so a save and load round trip loses no
  // precision.
  for (float value : model.weights.values) put_le(out, std::bit_cast<std::uint32_t>(value), 4);
  return out;
}

SavedModel decode(std::string_view bytes, const fs::path& file, const Progress& progress) {
  auto refuse = [&](const std::string& why) { throw std::runtime_error(file.string() + " is not a save: " + why); };
  const std::size_t header = magic.size() + 8 + 4;
  // The length test comes first, so the fixed-position reads of the header below stay inside the
  // buffer.
  if (bytes.size() < header || bytes.substr(0, magic.size()) != magic) refuse("it does not start with ORVLWGT1");
  if (get_le(bytes, magic.size(), 8) != Weights::parameter_count) refuse("its parameter count differs");
  const std::size_t description_size = get_le(bytes, magic.size() + 8, 4);
  // Requiring the exact size refuses truncated files and trailing bytes alike, and keeps the loop
  // below within bounds.
  if (bytes.size() != header + description_size + 4 * Weights::parameter_count) refuse("its size is wrong");
  SavedModel model;
  model.description = bytes.substr(header, description_size);
  std::size_t at = header + description_size;
  // Rounded up so that there are at most progress_steps reports: 10 parameters would give a step
  // of 3 and reports at 3, 6, 9 and 10.
  const std::size_t step = (Weights::parameter_count + progress_steps - 1) / progress_steps;
  for (std::size_t i = 0; i < Weights::parameter_count; ++i, at += 4) {
    model.weights.values[i] = std::bit_cast<float>(static_cast<std::uint32_t>(get_le(bytes, at, 4)));
    if (progress && ((i + 1) % step == 0 || i + 1 == Weights::parameter_count))
      progress(i + 1, Weights::parameter_count);
  }
  return model;
}

}  // namespace

bool Store::valid_name(std::string_view name) {
  // The explicit length 3 is needed for the NUL to belong to the searched set.
  return !name.empty() && name.front() != '.' && name.find_first_of(std::string_view("/\\\0", 3)) == name.npos &&
         name.find("..") == name.npos;
}

fs::path Store::path_of(std::string_view name) const {
  // The name is checked before the home directory, so a bad name gives invalid_argument even
  // without a home.
  if (!valid_name(name)) throw std::invalid_argument("refused save name \"" + std::string(name) + "\"");
  if (home_.empty()) throw std::runtime_error("orvel-local has no home directory for saves (--home DIR)");
  return home_ / "models" / (std::string(name) + std::string(extension));
}

bool Store::contains(std::string_view name) const {
  // Without a home a valid name is simply absent; a refused name goes on to path_of(), which
  // throws.
  if (home_.empty() && valid_name(name)) return false;
  std::error_code ignored;
  return fs::is_regular_file(path_of(name), ignored);
}

void Store::save(std::string_view name, const SavedModel& model) const {
  // Together with the process id this gives concurrent saves of one name separate temporary files.
  static std::atomic<std::uint64_t> counter{0};
  const fs::path target = path_of(name);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) throw std::runtime_error("cannot create " + target.parent_path().string() + ": " + ec.message());
  const fs::path temporary = target.parent_path() / ("." + std::string(name) + ".tmp-" + std::to_string(::getpid()) +
                                                     "-" + std::to_string(counter++));
  const std::string bytes = encode(model);
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so the test below also sees late write errors.
    out.close();
    if (!out) {
      fs::remove(temporary, ec);
      throw std::runtime_error("cannot write " + temporary.string());
    }
  }
  // Both paths share a directory, so the rename stays within one filesystem and replaces an older
  // save in a single step.
  fs::rename(temporary, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw std::runtime_error("cannot rename a save into " + target.string() + ": " + ec.message());
  }
}

std::optional<SavedModel> Store::load(std::string_view name, const Progress& progress) const {
  if (!contains(name)) return std::nullopt;
  const fs::path file = path_of(name);
  std::ifstream in(file, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration. A file that fails
  // to open yields no bytes, which decode() refuses.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read " + file.string());
  return decode(bytes, file, progress);
}

SavedModel Store::registry_model(std::string_view name, std::uint64_t seed, const Progress& progress) const {
  // Only a missing save leads to fresh weights; a damaged one throws out of load(), so it is not
  // silently replaced.
  if (auto saved = load(name, progress)) return std::move(*saved);
  SavedModel fresh;
  fresh.weights = initial_weights(name, seed, progress);
  fresh.description = "fresh weights for " + std::string(name) + " (seed " + std::to_string(seed) + ")";
  return fresh;
}

}  // namespace orvel_local::model
