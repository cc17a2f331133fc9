// Tokenizers in Hugging Face's tokenizer.json form, read and written. Only what a byte-level
// BPE tokenizer uses is read; anything that would change the results and is not implemented is
// refused by name rather than ignored.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "service/engine/tokenizer.hpp"

namespace orvel_engine {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// place() and check_dense() use type 0 for an id that has no token yet, so real types must stay
// above it. Control must also stay above normal, because place() keeps the larger of two types.
constexpr std::int32_t type_normal = 1;
constexpr std::int32_t type_control = 3;

// Used in both directions: read_split() looks up by name, pre_tokenizer_json() by value. A
// behavior missing here would be refused on reading and written as an empty name.
const std::pair<const char*, PreSplit::Behavior> behavior_names[] = {
    {"Removed", PreSplit::Behavior::removed},
    {"Isolated", PreSplit::Behavior::isolated},
    {"MergedWithPrevious", PreSplit::Behavior::merged_with_previous},
    {"MergedWithNext", PreSplit::Behavior::merged_with_next},
    {"Contiguous", PreSplit::Behavior::contiguous},
};

// The member `key` of `object`, or null. A reference: the model member holds the whole vocabulary.
const Json& member(const Json& object, const char* key) {
  // Static, because the returned reference must outlive the call. A null has size 0 and loops zero
  // times, so an absent "added_tokens" simply adds nothing.
  static const Json null;
  const auto found = object.find(key);
  return found == object.end() ? null : *found;
}

// True when the setting is absent, null or equal to its neutral value. Numbers compare across JSON
// number types, so a dropout of 0 matches 0.0.
bool is_null_or(const Json& object, const char* key, const Json& allowed) {
  const auto found = object.find(key);
  return found == object.end() || found->is_null() || *found == allowed;
}

// Reads one tokenizer.json; every refusal names the file.
class JsonReader {
 public:
  explicit JsonReader(const std::string& display_name) : name_(display_name) {}

  // Throws std::invalid_argument, which is not a Json::exception, so tokenizer_from_json()'s first
  // catch lets it through with the name it already carries.
  [[noreturn]] void refuse(const std::string& what) const {
    throw std::invalid_argument(name_ + ": " + what);
  }

  // The order matters: entries_ bounds the ids place() accepts, and gaps can be judged only after
  // both the vocabulary and the added tokens are in. The result is moved out of spec_, so a reader
  // serves for one read.
  TokenizerSpec read(const Json& root) {
    if (!root.is_object()) refuse("not a tokenizer.json object");
    const Json& model = member(root, "model");
    const Json& added = member(root, "added_tokens");
    if (!model.is_object()) refuse("no model");
    // Ids are dense: none can reach the number of entries.
    entries_ = member(model, "vocab").size() + added.size();
    read_model(model);
    read_added_tokens(added);
    check_dense();
    read_normalizer(member(root, "normalizer"));
    read_pre_tokenizer(member(root, "pre_tokenizer"));
    read_decoder(member(root, "decoder"));
    return std::move(spec_);
  }

 private:
  void read_model(const Json& model) {
    if (model.contains("type") && model["type"] != "BPE") {
      refuse("unsupported model type " + model["type"].dump() + " (only byte-level BPE)");
    }
    // Checked before the loops below, since operator[] on a const Json object requires the key to
    // exist.
    if (!model.contains("vocab") || !model.contains("merges")) refuse("the model has no vocab and merges");
    if (!is_null_or(model, "dropout", 0.0)) refuse("unsupported BPE dropout");
    if (!is_null_or(model, "continuing_subword_prefix", "")) refuse("unsupported continuing_subword_prefix");
    if (!is_null_or(model, "end_of_word_suffix", "")) refuse("unsupported end_of_word_suffix");
    if (!is_null_or(model, "byte_fallback", false)) refuse("unsupported byte_fallback (not byte-level BPE)");
    spec_.ignore_merges = model.value("ignore_merges", false);
    // The JSON object iterates in order of token text, not of id, so place() has to take ids in
    // any order.
    for (const auto& [text, id] : model["vocab"].items()) place(id.get<std::int64_t>(), text, type_normal);
    // A merge's position is its rank, so the file's order is kept as it stands.
    for (const Json& merge : model["merges"]) spec_.merges.push_back(merge_text(merge));
  }

  // Brings both spellings to the "left right" form of TokenizerSpec. In the pair form a space
  // inside a token would make the result ambiguous: "a b" with "c" and "a" with "b c" would both
  // give "a b c".
  std::string merge_text(const Json& merge) const {
    if (merge.is_string()) return merge.get<std::string>();
    if (!merge.is_array() || merge.size() != 2) refuse("a merge is neither \"a b\" nor [\"a\", \"b\"]: " + merge.dump());
    const auto left = merge[0].get<std::string>();
    const auto right = merge[1].get<std::string>();
    if (left.find(' ') != std::string::npos || right.find(' ') != std::string::npos) {
      refuse("unsupported merge of tokens holding a space: " + merge.dump());
    }
    return left + " " + right;
  }

  void read_added_tokens(const Json& added) {
    for (const Json& token : added) {
      const bool special = token.value("special", false);
      // A missing id or content makes at() throw a Json::exception, to which tokenizer_from_json()
      // adds the file's name.
      place(token.at("id").get<std::int64_t>(), token.at("content").get<std::string>(),
            special ? type_control : type_normal);
    }
  }

  // Token `id` is `text`; an added token may restate a vocabulary entry, not contradict it.
  void place(std::int64_t signed_id, const std::string& text, std::int32_t type) {
    // Tested before the resize below, so an id of 1000000000 in a file of 3 entries is refused
    // instead of growing the vectors to that length.
    if (signed_id < 0 || static_cast<std::uint64_t>(signed_id) >= entries_) {
      refuse("token id " + std::to_string(signed_id) + " leaves ids without a token");
    }
    const auto id = static_cast<std::size_t>(signed_id);
    // Both vectors grow together and stay the same length. Ids skipped over get type 0 until their
    // own entry arrives.
    if (id >= spec_.tokens.size()) {
      spec_.tokens.resize(id + 1);
      spec_.types.resize(id + 1, 0);
    }
    // Whether an id is taken is told by its type, not its text, as an empty text could be a real
    // entry.
    if (spec_.types[id] != 0 && spec_.tokens[id] != text) {
      refuse("token id " + std::to_string(id) + " is both \"" + spec_.tokens[id] + "\" and \"" + text + "\"");
    }
    spec_.tokens[id] = text;
    // A vocabulary entry (1) restated as a special added token becomes control (3), and a later
    // normal restatement cannot lower it.
    spec_.types[id] = std::max(spec_.types[id], type);
  }

  // Catches gaps that the bound in place() lets through. With vocabulary ids 0 to 2 and added ids
  // 2 and 4, entries_ is 5, so 4 is accepted, but id 3 is left at type 0 and refused here.
  void check_dense() const {
    for (std::size_t id = 0; id < spec_.types.size(); ++id) {
      if (spec_.types[id] == 0) refuse("token id " + std::to_string(id) + " has no token");
    }
  }

  // The text is tokenized as given: NFC is accepted, as text that is already NFC (nearly all of
  // it) tokenizes the same, and warning() says it was not applied.
  void read_normalizer(const Json& normalizer) {
    if (normalizer.is_null()) return;
    const std::string type = normalizer.value("type", "");
    if (type == "Sequence") {
      // Each nested normalizer must pass by itself. An empty Sequence changes nothing and leaves
      // the warning unset.
      for (const Json& inner : normalizer.value("normalizers", Json::array())) read_normalizer(inner);
      return;
    }
    if (type != "NFC") refuse("unsupported normalizer " + type);
    spec_.warning = "the NFC normalizer is not applied: text is tokenized as given";
  }

  void read_pre_tokenizer(const Json& pre) {
    if (pre.is_null()) refuse("no pre-tokenizer (a byte-level tokenizer has a ByteLevel one)");
    add_pre_tokenizer(pre);
    // Looks at the flattened list, so a ByteLevel closing a nested Sequence counts, and a Sequence
    // without steps is refused.
    const bool byte_level = !spec_.splits.empty() && spec_.splits.back().kind == PreSplit::Kind::byte_level;
    if (!byte_level) refuse("the pre-tokenizer does not end in ByteLevel (not byte-level BPE)");
  }

  // Flattens nested Sequences depth first into spec_.splits, keeping their order. A Sequence
  // returns before the push_back, so it adds no step of its own.
  void add_pre_tokenizer(const Json& pre) {
    const std::string type = pre.value("type", "");
    PreSplit split;
    if (type == "Sequence") {
      for (const Json& inner : pre.value("pretokenizers", Json::array())) add_pre_tokenizer(inner);
      return;
    }
    if (type == "ByteLevel") {
      split.kind = PreSplit::Kind::byte_level;
      // The fallback for an absent key is true here, unlike PreSplit's own default of false for
      // add_prefix_space.
      split.add_prefix_space = pre.value("add_prefix_space", true);
      split.use_regex = pre.value("use_regex", true);
    } else if (type == "Digits") {
      split.kind = PreSplit::Kind::digits;
      split.individual_digits = pre.value("individual_digits", false);
    } else if (type == "Split") {
      read_split(pre, split);
    } else {
      refuse("unsupported pre-tokenizer " + (type.empty() ? pre.dump() : type));
    }
    spec_.splits.push_back(std::move(split));
  }

  void read_split(const Json& pre, PreSplit& split) const {
    // An absent pattern becomes null, for which contains() is false, so it ends in the refusal
    // below.
    const Json pattern = pre.value("pattern", Json());
    if (pattern.contains("Regex")) {
      split.pattern = pattern["Regex"].get<std::string>();
    } else if (pattern.contains("String")) {
      split.pattern = pattern["String"].get<std::string>();
      split.literal = true;
    } else {
      refuse("a Split pre-tokenizer without a Regex or String pattern");
    }
    const std::string behavior = pre.value("behavior", "");
    // Without this flag an unrecognized name would silently leave the behavior at PreSplit's
    // default, isolated.
    bool known = false;
    for (const auto& [name, value] : behavior_names) {
      if (behavior == name) {
        split.behavior = value;
        known = true;
      }
    }
    if (!known) refuse("unsupported Split behavior \"" + behavior + "\"");
    split.invert = pre.value("invert", false);
  }

  void read_decoder(const Json& decoder) const {
    // The is_object() test comes first because value() throws on anything else. A file without a
    // decoder arrives here as null and is refused.
    if (!decoder.is_object() || decoder.value("type", "") != "ByteLevel") {
      refuse("unsupported decoder " + decoder.dump() + " (only ByteLevel)");
    }
  }

  std::string name_;
  std::size_t entries_ = 0;
  TokenizerSpec spec_;
};

// The inverse of add_pre_tokenizer() for a single step. A braced list made up only of pairs that
// start with a string becomes a JSON object.
OrderedJson pre_tokenizer_json(const PreSplit& split) {
  switch (split.kind) {
    case PreSplit::Kind::digits:
      return {{"type", "Digits"}, {"individual_digits", split.individual_digits}};
    case PreSplit::Kind::byte_level:
      return {{"type", "ByteLevel"},
              {"add_prefix_space", split.add_prefix_space},
              {"trim_offsets", true},
              {"use_regex", split.use_regex}};
    case PreSplit::Kind::pattern:
      break;
  }
  std::string behavior;
  for (const auto& [name, value] : behavior_names) {
    if (value == split.behavior) behavior = name;
  }
  // The doubled braces around the pattern make it an object such as {"Regex": "..."}; a single
  // pair would give an array of two strings.
  return {{"type", "Split"},
          {"pattern", {{split.literal ? "String" : "Regex", split.pattern}}},
          {"behavior", behavior},
          {"invert", split.invert}};
}

}  // namespace

Tokenizer tokenizer_from_json(std::string_view json_text, const std::string& display_name) {
  TokenizerSpec spec;
  try {
    spec = JsonReader(display_name).read(Json::parse(json_text));
  } catch (const Json::exception& error) {
    throw std::invalid_argument(display_name + ": " + error.what());
  }
  // Kept apart from the block above: one block catching both exception types would put the name in
  // front of refuse()'s messages a second time.
  try {
    return Tokenizer::from_spec(std::move(spec));
  } catch (const std::invalid_argument& error) {
    throw std::invalid_argument(display_name + ": " + error.what());
  }
}

std::string Tokenizer::to_json() const {
  const TokenizerSpec& source = spec();
  OrderedJson added = OrderedJson::array();
  OrderedJson vocab = OrderedJson::object();
  // Appended directly: the ordered object's own insert looks for the key first, one by one.
  auto& entries = vocab.get_ref<OrderedJson::object_t&>();
  // emplace_back does not check for an existing key, so this set alone keeps the keys of the
  // vocabulary unique.
  std::unordered_set<std::string> seen;
  for (std::uint32_t id = 0; id < source.tokens.size(); ++id) {
    const std::string& text = source.tokens[id];
    // A text twice in the vocabulary keeps its first id, as find() does.
    if (seen.insert(text).second) entries.emplace_back(text, id);
    // Special tokens go into both lists, which place() accepts as a restatement. User-defined
    // tokens (type 4) are written as special too, so reading the result back makes them control
    // tokens (type 3).
    if (!is_special(id)) continue;
    added.push_back({{"id", id},
                     {"content", text},
                     {"single_word", false},
                     {"lstrip", false},
                     {"rstrip", false},
                     {"normalized", false},
                     {"special", true}});
  }
  OrderedJson pre_tokenizer;
  // A single step is written bare, several as a Sequence; add_pre_tokenizer() turns either form
  // back into the same list.
  if (source.splits.size() == 1) {
    pre_tokenizer = pre_tokenizer_json(source.splits.front());
  } else {
    pre_tokenizer = {{"type", "Sequence"}, {"pretokenizers", OrderedJson::array()}};
    for (const PreSplit& split : source.splits) pre_tokenizer["pretokenizers"].push_back(pre_tokenizer_json(split));
  }
  // The vocabulary is moved in to avoid copying it whole. The normalizer is written as null,
  // matching how text is encoded here, so a tokenizer read back from this carries no NFC warning.
  OrderedJson root = {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", std::move(added)},
      {"normalizer", nullptr},
      {"pre_tokenizer", std::move(pre_tokenizer)},
      {"post_processor", nullptr},
      {"decoder", {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}, {"use_regex", true}}},
      {"model",
       {{"type", "BPE"},
        {"dropout", nullptr},
        {"unk_token", nullptr},
        {"continuing_subword_prefix", nullptr},
        {"end_of_word_suffix", nullptr},
        {"fuse_unk", false},
        {"byte_fallback", false},
        {"ignore_merges", source.ignore_merges},
        {"vocab", std::move(vocab)},
        {"merges", source.merges}}},
  };
  // Token texts from a model file need not be valid UTF-8; JSON strings must be.
  return root.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace orvel_engine
