// The model engine's tokenizer: byte-level BPE as in the GPT-2 family.
//
// Encoding runs text through a pipeline of pre-tokenizer steps that split it into pre-tokens
// (words, runs of punctuation, whitespace, digits), spells each pre-token's bytes in the
// 256-character byte alphabet the vocabulary is written in, and joins neighbouring tokens by the
// merge rules, lowest rank first. Decoding turns each token back into its bytes. Results are the
// ones Hugging Face `tokenizers` gives for the same vocabulary, merges and pipeline.
//
// Special tokens (control tokens, or added tokens marked special) only ever come from ids the
// caller places: their text in the input is tokenized as plain text.
//
// A Tokenizer is immutable once made; copies share their data, and const use from many threads
// at once is safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel_engine {

// One step of the pre-tokenizer pipeline. Each step splits every piece the steps before it left;
// the pieces that reach the end are the pre-tokens.
struct PreSplit {
  enum class Kind {
    pattern,     // split at the matches of `pattern`
    digits,      // split off numeric characters: each alone when `individual_digits`, else runs
    byte_level,  // prefix a space when `add_prefix_space`, then split by the GPT-2 pattern when
                 // `use_regex`; must come last, as its spelling in the byte alphabet does
  };
  // What becomes of the matches and of the text between them.
  enum class Behavior {
    removed,               // matches dropped
    isolated,              // matches are pieces of their own
    merged_with_previous,  // a match joins the piece before it
    merged_with_next,      // a match joins the piece after it
    contiguous,            // adjacent matches form one piece
  };

  Kind kind = Kind::pattern;
  std::string pattern;  // a regular expression in the syntax of tokenizer.json files
  bool literal = false;  // `pattern` is plain text, not a regular expression
  Behavior behavior = Behavior::isolated;
  bool invert = false;  // split at what does not match instead
  bool individual_digits = false;
  bool add_prefix_space = false;
  bool use_regex = true;
};

struct TokenizerSpec {
  std::vector<std::string> tokens;   // token texts in the byte alphabet; id = index
  std::vector<std::string> merges;   // "left right"; rank = index
  std::vector<std::int32_t> types;   // GGUF token types (1 normal, 3 control, 4 user-defined,
                                     // 6 byte, ...); may be empty (all normal)
  std::string pre;                   // a named pipeline: "gpt2" (or "gpt-2", "default"),
                                     // "smollm", "llama-bpe" (Llama 3), "qwen2"
  std::vector<PreSplit> splits;      // an explicit pipeline, used instead of `pre` when non-empty
  bool ignore_merges = false;        // a pre-token that is a whole token is taken as that token
                                     // (Llama 3); "llama-bpe" implies it
  std::string warning;               // a note from whoever built this, carried to warning()
};

struct TokenizerData;  // defined in tokenizer.cpp

class Tokenizer {
 public:
  // Throws std::invalid_argument on bad data: merges naming unknown tokens, a types list of the
  // wrong length, a pattern that does not compile.
  static Tokenizer from_spec(TokenizerSpec spec);

  // The 256 byte tokens (id = byte), then <|endoftext|>, <|im_start|> and <|im_end|> as special
  // tokens; no merges. The tokenizer of a model that has none of its own.
  static Tokenizer byte_level();

  // Special tokens are never produced from text. Bytes that are not valid UTF-8 are each a
  // pre-token of their own. A byte the vocabulary has no token for is left out, as `tokenizers`
  // does (SmolLM2 lacks 21 of the 256, 0x04 and 0xF1 among them).
  std::vector<std::uint32_t> encode(std::string_view text) const;

  // The bytes of the tokens, special tokens as their text. Not necessarily valid UTF-8 (a token
  // may end inside a character). Throws std::out_of_range naming an id outside the vocabulary.
  std::string decode(const std::uint32_t* ids, std::size_t count) const;

  std::optional<std::uint32_t> find(std::string_view token_text) const;
  std::size_t size() const;
  bool is_special(std::uint32_t id) const;  // control and user-defined tokens (types 3 and 4)
  const std::string& text_of(std::uint32_t id) const;  // throws std::out_of_range

  // Non-empty when the tokenizer works differently from what its source asked for: an unknown
  // pre-tokenizer name replaced by the GPT-2 pipeline, a normalizer not applied.
  const std::string& warning() const;

  // What the tokenizer was made from, with `splits` spelled out when it was made from `pre`.
  const TokenizerSpec& spec() const;

  // A tokenizer.json that Hugging Face `tokenizers` loads: BPE model with vocab and merges, the
  // pre-tokenizer pipeline, ByteLevel decoder, the special ids as added tokens. (Loaded there,
  // the special tokens' text in the input does become the special tokens.)
  std::string to_json() const;

 private:
  explicit Tokenizer(std::shared_ptr<const TokenizerData> data);
  std::shared_ptr<const TokenizerData> data_;
};

// A tokenizer from a Hugging Face tokenizer.json with a byte-level BPE model. Added tokens marked
// special become control tokens (type 3), the others normal ones: none is matched in text. Throws
// std::invalid_argument naming `display_name` and the piece it cannot handle: another model
// type, a normalizer other than none or NFC (NFC is accepted and not applied; warning() says so),
// a pre-tokenizer other than ByteLevel, Split, Digits and Sequences of them, a decoder other than
// ByteLevel.
Tokenizer tokenizer_from_json(std::string_view json_text, const std::string& display_name);

}  // namespace orvel_engine
