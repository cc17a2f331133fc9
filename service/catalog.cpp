// Names to model files, and loading each file once while it is in use.
#include "service/catalog.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "service/engine/random.hpp"
#include "service/log_line.hpp"
#include "service/store.hpp"

namespace orvel_local {

namespace {

namespace fs = std::filesystem;

// The file that makes a folder a model: config.json, or a saved adapter's adapter_config.json.
fs::path model_folder_marker(const fs::path& path) {
  // A path that is missing or cannot be examined gives an empty result instead of an exception, so
  // callers may probe names freely.
  std::error_code error;
  if (!fs::is_directory(path, error)) return {};
  // config.json is tried first, so in a folder that holds both files it is the one whose write
  // time find() puts in a save's key.
  for (const char* marker : {"config.json", "adapter_config.json"})
    if (fs::exists(path / marker, error)) return path / marker;
  return {};
}

bool is_model_folder(const fs::path& path) { return !model_folder_marker(path).empty(); }

// Saved adapters over saved adapters: how many may lead to a model (a loop of saves ends here).
constexpr int max_adapter_chain = 8;

// The GGUF files and model folders of a --models directory, by the names that find them.
std::map<std::string, fs::path> directory_models(const fs::path& directory) {
  // A GGUF file is entered twice: a.gguf is found as "a.gguf" and as "a". emplace keeps an
  // existing entry, so if a folder is also called "a", whichever the iteration meets first owns
  // that name.
  std::map<std::string, fs::path> found;
  std::error_code error;
  // A directory that cannot be opened sets the error at once, and the map comes back empty.
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    if (path.extension() == ".gguf" && it->is_regular_file(error)) {
      found.emplace(path.filename().string(), path);
      found.emplace(path.stem().string(), path);
    } else if (is_model_folder(path)) {
      found.emplace(path.filename().string(), path);
    }
  }
  return found;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

}  // namespace

fs::path default_model_cache() {
  // A variable set to an empty string counts as unset.
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache) return fs::path(cache) / "orvel-local" / "models";
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".cache" / "orvel-local" / "models";
  return {};
}

std::uint64_t default_max_model_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
  // sysconf answers -1 for a value it cannot give; the limit is then 4 GiB. Otherwise 4194304
  // pages of 4096 bytes, 16 GiB, also give 4 GiB.
  if (pages <= 0 || page <= 0) return std::uint64_t(4) << 30;
  return std::uint64_t(pages) * std::uint64_t(page) / 4;
}

Catalog::Catalog(CatalogSettings settings) : settings_(std::move(settings)) {}

std::vector<std::string> Catalog::names() const {
  // The set sorts the names and merges those that several directories share.
  std::set<std::string> names{std::string(tiny_model_name)};
  if (!settings_.cache.empty() && fs::exists(settings_.cache / smollm2_file)) names.insert(std::string(smollm2_name));
  for (const auto& directory : settings_.model_dirs)
    for (const auto& [name, path] : directory_models(directory)) names.insert(name);
  return {names.begin(), names.end()};
}

std::optional<Catalog::Found> Catalog::find(std::string_view name) const {
  const std::string text(name);
  // The name must pass valid_name before it becomes part of a path. Saves come first, so a save
  // hides any other model of the same name.
  if (!settings_.home.empty() && Store::valid_name(name) && is_model_folder(settings_.home / "models" / text)) {
    const fs::path path = settings_.home / "models" / text;
    std::error_code error;
    // A save replaced under the same name is another model: its time tells them apart.
    auto written = fs::last_write_time(model_folder_marker(path), error).time_since_epoch().count();
    // A missing or malformed orvel.json does not fail the lookup: parsing without exceptions then
    // yields a value that is no object, and the description falls back to "the save NAME".
    std::ifstream about(path / "orvel.json");
    auto description = nlohmann::json::parse(about, nullptr, false);
    std::string said = description.is_object() && description.value("description", nlohmann::json()).is_string()
                           ? description["description"].get<std::string>()
                           : "the save " + text;
    return Found{"save:" + path.string() + "@" + std::to_string(written), path, said, text};
  }
  // This name is settled here: if the file is absent the lookup throws, and neither the --models
  // directories nor the default model is tried.
  if (name == smollm2_name) {
    const fs::path path = settings_.cache / smollm2_file;
    std::error_code error;
    if (settings_.cache.empty() || !fs::exists(path, error))
      throw std::invalid_argument(text + " is not downloaded: run scripts/setup.sh, which fetches it into " +
                                  (settings_.cache.empty() ? std::string("the cache directory") : settings_.cache.string()));
    return Found{"file:" + path.string(), path, text, text};
  }
  // The directories are read again at each lookup, so a file added while the service runs is
  // found. The first directory that has the name wins.
  for (const auto& directory : settings_.model_dirs) {
    auto models = directory_models(directory);
    if (auto it = models.find(text); it != models.end())
      return Found{"file:" + it->second.string(), it->second, text + " (" + it->second.string() + ")", text};
  }
  // Coming last, the tiny model gives way to a --models entry of its name. Its empty path is what
  // load() recognises it by, and the seed is in the key because the weights depend on it.
  if (name == tiny_model_name)
    return Found{"tiny:" + std::to_string(settings_.seed), {}, std::string(tiny_model_name), std::string(tiny_model_name)};
  return std::nullopt;
}

std::shared_ptr<const ServedModel> Catalog::open(std::string_view name, const orvel_engine::Progress& progress) {
  std::optional<Found> found = find(name);
  if (!found && settings_.default_model) {
    found = find(*settings_.default_model);
    if (!found) throw std::invalid_argument("the default model \"" + *settings_.default_model + "\" is not available");
    // The lock covers only the log-once set and ends with this block, since load() below locks the
    // same non-recursive mutex.
    std::lock_guard lock(mutex_);
    if (defaulted_.insert(std::string(name)).second)
      log_line("model \"" + std::string(name) + "\" is served by the default model " + *settings_.default_model);
  }
  if (!found)
    throw std::invalid_argument("orvel-local has no model \"" + std::string(name) + "\"; it serves " + joined(names()) +
                                " and the saves in its home directory (or start it with --default-model NAME)");
  return load(*found, progress);
}

std::shared_ptr<const orvel_engine::Tokenizer> Catalog::tiny_tokenizer() {
  // load() calls this with mutex_ held, which guards the cached pointer. The first choice stays
  // for the catalogue's lifetime, even if the SmolLM2 file appears later.
  if (tiny_tokenizer_) return tiny_tokenizer_;
  const fs::path smollm2 = settings_.cache / smollm2_file;
  std::error_code error;
  if (!settings_.cache.empty() && fs::exists(smollm2, error))
    tiny_tokenizer_ = orvel_engine::read_gguf_tokenizer(smollm2.string()).tokenizer;
  else
    tiny_tokenizer_ = std::make_shared<orvel_engine::Tokenizer>(orvel_engine::Tokenizer::byte_level());
  return tiny_tokenizer_;
}

std::shared_ptr<const ServedModel> Catalog::load(const Found& found, const orvel_engine::Progress& progress, int depth) {
  // A saved adapter needs its base first (which takes the lock itself).
  std::optional<orvel_engine::AdapterFile> adapter;
  // Only a folder can be an adapter; for a GGUF file or the tiny model this stays empty.
  if (!found.path.empty() && fs::is_directory(found.path)) adapter = orvel_engine::read_adapter_config(found.path.string());
  std::shared_ptr<const ServedModel> base;
  if (adapter) {
    // open() starts at depth 0 and each base adds 1, so adapters at depths 0 to 7 pass and one met
    // at depth 8 is refused. A save that names itself as its base ends here too.
    if (depth >= max_adapter_chain)
      throw std::invalid_argument("the save " + found.name + " is an adapter over a chain of more than " +
                                  std::to_string(max_adapter_chain) + " saved adapters (or a loop of them)");
    std::optional<Found> base_found = find(adapter->base);
    if (!base_found)
      throw std::invalid_argument("the save " + found.name + " is an adapter over \"" + adapter->base +
                                  "\", which orvel-local does not have");
    // The base gets no progress callback, so the caller hears only about the model it asked for.
    base = load(*base_found, {}, depth + 1);
  }
  // Held until the model is loaded: a second open of the same key waits here, then finds the entry
  // instead of reading the file again. Loads of other models wait as well.
  std::lock_guard lock(mutex_);
  // The map holds weak pointers, so a model nobody uses any more fails lock() and is loaded
  // afresh.
  if (auto it = loaded_.find(found.key); it != loaded_.end())
    if (auto shared = it->second.lock()) {
      if (progress) progress(1, 1);
      return shared;
    }
  auto served = std::make_shared<ServedModel>();
  if (found.path.empty()) {
    served->loaded = orvel_engine::make_tiny_model(orvel_engine::stable_hash({"orvel-tiny", std::to_string(settings_.seed)}),
                                                   tiny_tokenizer());
    if (progress) progress(1, 1);
  } else if (adapter) {
    served->loaded = orvel_engine::load_adapter(found.path.string(), base->loaded);
    if (progress) progress(1, 1);
  } else {
    served->loaded = orvel_engine::load_model(found.path.string(), settings_.max_model_bytes, progress);
  }
  // Copying the base's weights_name resolves a whole chain: for a save A over a save B over a
  // model M, B takes "M" from M and A takes it from B. It must be read before base is moved from
  // below.
  served->weights_name = base ? base->weights_name : found.name;
  served->base = std::move(base);
  served->chat = orvel_engine::ChatFormat::from_template(served->loaded.chat_template, served->loaded.tokenizer);
  // Keys stay in warned_ after a model is freed, so loading it again does not repeat the warnings;
  // a replaced save has a new key and warns anew.
  if (!found.path.empty() && warned_.insert(found.key).second) {
    if (!served->chat.recognised())
      log_line("WARN model " + found.description + ": its chat template is neither ChatML nor the Llama 3 form; serving ChatML");
    if (const std::string& note = served->loaded.tokenizer->warning(); !note.empty())
      log_line("WARN model " + found.description + ": " + note);
  }
  served->description = found.description;
  // Without this, the keys of replaced saves, which carry an old write time, would pile up.
  std::erase_if(loaded_, [](const auto& entry) { return entry.second.expired(); });
  loaded_[found.key] = served;
  return served;
}

}  // namespace orvel_local
