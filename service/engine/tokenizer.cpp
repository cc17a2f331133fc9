// Byte-level BPE: the pre-tokenizer pipeline on PCRE2, the merge loop, decoding.
//
// The reference for every result is Hugging Face `tokenizers`. Its regular expressions run on
// Oniguruma, so the patterns are adjusted where PCRE2 reads them differently (see
// portable_pattern), and its ways of splitting at matches are followed to the letter, including
// which empty matches count.
#include "service/engine/tokenizer.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace orvel_engine {

namespace {

constexpr std::uint32_t no_token = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t no_rank = std::numeric_limits<std::uint32_t>::max();

constexpr std::int32_t type_control = 3;
constexpr std::int32_t type_user_defined = 4;

constexpr const char* gpt2_pattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
constexpr const char* llama3_pattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3})"
    R"(| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
constexpr const char* qwen2_pattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N})"
    R"(| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

// --- UTF-8 and the byte alphabet ----------------------------------------------------------------

// The length of the valid UTF-8 character that `bytes` starts with, or 0 when it starts with
// none (a stray continuation byte, an overlong form, a surrogate, a cut-off sequence).
std::size_t utf8_length(const unsigned char* bytes, std::size_t left) {
  const unsigned lead = bytes[0];
  auto continuation = [&](std::size_t i) { return i < left && (bytes[i] & 0xC0) == 0x80; };
  if (lead < 0x80) return 1;
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) return continuation(1) ? 2 : 0;
  if (lead < 0xF0) {
    if (!continuation(1) || !continuation(2)) return 0;
    if (lead == 0xE0 && bytes[1] < 0xA0) return 0;
    if (lead == 0xED && bytes[1] >= 0xA0) return 0;
    return 3;
  }
  if (lead < 0xF5) {
    if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
    if (lead == 0xF0 && bytes[1] < 0x90) return 0;
    if (lead == 0xF4 && bytes[1] >= 0x90) return 0;
    return 4;
  }
  return 0;
}

char32_t utf8_decode(const unsigned char* bytes, std::size_t length) {
  if (length == 1) return bytes[0];
  char32_t code = bytes[0] & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (bytes[i] & 0x3F);
  return code;
}

void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// GPT-2's alphabet: each byte is a printable character, so that token texts never hold spaces
// or control characters. Printable Latin-1 bytes stand for themselves; the other 68 bytes take
// the code points from U+0100 on, in byte order.
class ByteAlphabet {
 public:
  ByteAlphabet() {
    byte_of_.fill(-1);
    char32_t next = 0x100;
    for (std::size_t byte = 0; byte < 256; ++byte) {
      const bool printable = (byte >= 0x21 && byte <= 0x7E) || (byte >= 0xA1 && byte <= 0xAC) ||
                             (byte >= 0xAE && byte <= 0xFF);
      const char32_t code = printable ? static_cast<char32_t>(byte) : next++;
      append_utf8(spelled_[byte], code);
      byte_of_[code] = static_cast<int>(byte);
    }
  }

  const std::string& spelling(unsigned char byte) const { return spelled_[byte]; }

  // The byte a character of the alphabet stands for, or -1.
  int byte_of(char32_t code) const { return code < byte_of_.size() ? byte_of_[code] : -1; }

 private:
  std::array<std::string, 256> spelled_;
  std::array<int, 0x144> byte_of_{};
};

const ByteAlphabet& alphabet() {
  static const ByteAlphabet instance;
  return instance;
}

// A token's bytes from its text: characters of the alphabet become their byte, any other
// character (a space in an added token, say) stays as it is.
std::string unspell(const std::string& text) {
  std::string bytes;
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = utf8_length(data + at, text.size() - at);
    if (length == 0) {
      bytes += text[at++];
      continue;
    }
    const int byte = alphabet().byte_of(utf8_decode(data + at, length));
    if (byte >= 0) {
      bytes += static_cast<char>(byte);
    } else {
      bytes.append(text, at, length);
    }
    at += length;
  }
  return bytes;
}

// --- Regular expressions -------------------------------------------------------------------------

// Oniguruma's \s, which, unlike PCRE2's, leaves out U+180E.
constexpr const char* whitespace_set =
    R"(\t-\r\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";
// Letters and numbers of Unicode 15 and 16, which PCRE2 10.42's tables (Unicode 14) lack and
// `tokenizers` knows. Harmless once PCRE2 knows them too.
constexpr const char* recent_letters =
    R"(\x{1C89}-\x{1C8A}\x{A7CB}-\x{A7CD}\x{A7DA}-\x{A7DC}\x{105C0}-\x{105F3}\x{10D4A}-\x{10D65})"
    R"(\x{10D6F}-\x{10D85}\x{10EC2}-\x{10EC4}\x{1123F}-\x{11240}\x{11380}-\x{11389}\x{1138B})"
    R"(\x{1138E}\x{11390}-\x{113B5}\x{113B7}\x{113D1}\x{113D3}\x{11BC0}-\x{11BE0}\x{11F02})"
    R"(\x{11F04}-\x{11F10}\x{11F12}-\x{11F33}\x{1342F}\x{13441}-\x{13446}\x{13460}-\x{143FA})"
    R"(\x{16100}-\x{1611D}\x{16D40}-\x{16D6C}\x{18CFF}\x{1B132}\x{1B155}\x{1DF25}-\x{1DF2A})"
    R"(\x{1E030}-\x{1E06D}\x{1E4D0}-\x{1E4EB}\x{1E5D0}-\x{1E5ED}\x{1E5F0}\x{2B739})"
    R"(\x{2EBF0}-\x{2EE5D}\x{31350}-\x{323AF})";
constexpr const char* recent_numbers =
    R"(\x{10D40}-\x{10D49}\x{116D0}-\x{116E3}\x{11BF0}-\x{11BF9}\x{11F50}-\x{11F59})"
    R"(\x{16130}-\x{16139}\x{16D70}-\x{16D79}\x{1CCF0}-\x{1CCF9}\x{1D2C0}-\x{1D2D3})"
    R"(\x{1E4F0}-\x{1E4F9}\x{1E5F1}-\x{1E5FA})";
// The numeric characters of Rust's char::is_numeric, which the Digits step splits off.
constexpr const char* recent_digits = R"(\x{11DE0}-\x{11DE9}\x{16FF4}-\x{16FF6})";

// Rewrites `pattern` so that PCRE2 matches what Oniguruma matches: \s and \S by Oniguruma's set,
// \p{L} and \p{N} (and \pL, \pN, \P{L}, \P{N}) with the recent code points added. Everything
// else is left as it is, including \S and \P inside a character class.
std::string portable_pattern(std::string_view pattern) {
  std::string out;
  bool in_class = false;
  auto wrap = [&](const std::string& members, bool negated) {
    if (in_class) return members;
    return std::string(negated ? "[^" : "[") + members + "]";
  };
  for (std::size_t at = 0; at < pattern.size();) {
    const char c = pattern[at];
    if (c == '\\' && at + 1 < pattern.size()) {
      const char escaped = pattern[at + 1];
      if (escaped == 's' || (escaped == 'S' && !in_class)) {
        out += wrap(whitespace_set, escaped == 'S');
        at += 2;
        continue;
      }
      if ((escaped == 'p' || (escaped == 'P' && !in_class)) && at + 2 < pattern.size()) {
        std::string_view name;
        std::size_t after = at + 3;
        if (pattern[at + 2] == '{') {
          const std::size_t close = pattern.find('}', at + 3);
          if (close != std::string_view::npos) {
            name = pattern.substr(at + 3, close - at - 3);
            after = close + 1;
          }
        } else {
          name = pattern.substr(at + 2, 1);
        }
        if (name == "L" || name == "N") {
          out += wrap(std::string("\\p{") + std::string(name) + "}" + (name == "L" ? recent_letters : recent_numbers),
                      escaped == 'P');
          at = after;
          continue;
        }
      }
      if (escaped == 'Q') {
        const std::size_t end = pattern.find("\\E", at + 2);
        const std::size_t stop = end == std::string_view::npos ? pattern.size() : end + 2;
        out.append(pattern.substr(at, stop - at));
        at = stop;
        continue;
      }
      out.append(pattern.substr(at, 2));
      at += 2;
      continue;
    }
    if (c == '[' && !in_class) {
      // A ']' right after the opening (or after '^') is a member, not the end.
      in_class = true;
      out += c;
      ++at;
      if (at < pattern.size() && pattern[at] == '^') out += pattern[at++];
      if (at < pattern.size() && pattern[at] == ']') out += pattern[at++];
      continue;
    }
    if (c == '[' && in_class && pattern.substr(at, 2) == "[:") {
      const std::size_t close = pattern.find(":]", at + 2);
      const std::size_t stop = close == std::string_view::npos ? at + 1 : close + 2;
      out.append(pattern.substr(at, stop - at));
      at = stop;
      continue;
    }
    if (c == ']' && in_class) in_class = false;
    out += c;
    ++at;
  }
  return out;
}

// What a match needs that cannot be shared between threads. Every regex of every tokenizer on a
// thread uses the same one.
struct MatchScratch {
  MatchScratch()
      : data(pcre2_match_data_create(1, nullptr)),
        context(pcre2_match_context_create(nullptr)),
        // Backtracking into long runs (\s+(?!\S) over a megabyte of spaces) needs more than the
        // default 32 KiB of JIT stack.
        stack(pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr)) {
    if (context != nullptr && stack != nullptr) pcre2_jit_stack_assign(context, nullptr, stack);
  }
  ~MatchScratch() {
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(context);
    pcre2_match_data_free(data);
  }
  MatchScratch(const MatchScratch&) = delete;
  MatchScratch& operator=(const MatchScratch&) = delete;

  pcre2_match_data* data;
  pcre2_match_context* context;
  pcre2_jit_stack* stack;
};

MatchScratch& match_scratch() {
  thread_local MatchScratch scratch;
  return scratch;
}

// One compiled PCRE2 pattern.
class Compiled {
 public:
  // Throws std::invalid_argument naming `shown` when `source` does not compile.
  Compiled(const std::string& source, std::uint32_t options, const std::string& shown) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), options, &error, &offset,
                          nullptr);
    if (code_ == nullptr) {
      std::array<PCRE2_UCHAR, 256> message{};
      pcre2_get_error_message(error, message.data(), message.size());
      throw std::invalid_argument("pre-tokenizer pattern " + shown + " does not compile: " +
                                  reinterpret_cast<const char*>(message.data()));
    }
    // Without JIT support the interpreter does the same, only slower.
    jit_ = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0;
  }
  ~Compiled() { pcre2_code_free(code_); }
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;

  // The first match in `text` (valid UTF-8) that starts at `from` or later.
  bool search(std::string_view text, std::size_t from, std::size_t& begin, std::size_t& end) const {
    MatchScratch& scratch = match_scratch();
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    int result = jit_ ? pcre2_jit_match(code_, subject, text.size(), from, 0, scratch.data, scratch.context)
                      : PCRE2_ERROR_JIT_BADOPTION;
    if (result < 0 && result != PCRE2_ERROR_NOMATCH) {
      // No JIT, or out of JIT stack: the interpreter keeps its backtracking on the heap.
      result = pcre2_match(code_, subject, text.size(), from, PCRE2_NO_UTF_CHECK | PCRE2_NO_JIT, scratch.data,
                           scratch.context);
    }
    // Any other failure (a match limit) ends the matches: the rest of the text stays one piece.
    if (result < 0) return false;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(scratch.data);
    begin = ovector[0];
    end = ovector[1];
    return true;
  }

 private:
  pcre2_code* code_ = nullptr;
  bool jit_ = false;
};

// A pre-tokenizer pattern, compiled twice: as written, and in its portable form (see
// portable_pattern). Below U+1000 PCRE2 and Oniguruma agree, and text of such characters only
// takes the pattern as written, which is faster: the portable form's long classes cost time on
// every character.
class Regex {
 public:
  Regex(const std::string& written, const std::string& portable, bool literal) {
    const std::uint32_t options = PCRE2_UTF | (literal ? PCRE2_LITERAL : PCRE2_UCP);
    written_ = std::make_unique<const Compiled>(written, options, written);
    if (portable != written) portable_ = std::make_unique<const Compiled>(portable, options, written);
  }

  // A pattern in the syntax of tokenizer.json files.
  static std::unique_ptr<const Regex> oniguruma(const std::string& pattern, bool literal) {
    return std::make_unique<const Regex>(pattern, literal ? pattern : portable_pattern(pattern), literal);
  }

  // As Compiled::search; `narrow` says every character of `text` is below U+1000.
  bool search(std::string_view text, bool narrow, std::size_t from, std::size_t& begin, std::size_t& end) const {
    const Compiled& compiled = narrow || portable_ == nullptr ? *written_ : *portable_;
    return compiled.search(text, from, begin, end);
  }

 private:
  std::unique_ptr<const Compiled> written_;
  std::unique_ptr<const Compiled> portable_;  // none when the same as written
};

// --- The pipeline --------------------------------------------------------------------------------

std::vector<PreSplit> named_pipeline(const std::string& name, bool& known) {
  PreSplit byte_level;
  byte_level.kind = PreSplit::Kind::byte_level;
  known = true;
  if (name == "smollm") {
    PreSplit digits;
    digits.kind = PreSplit::Kind::digits;
    digits.individual_digits = true;
    return {digits, byte_level};
  }
  if (name == "llama-bpe" || name == "qwen2") {
    PreSplit split;
    split.pattern = name == "qwen2" ? qwen2_pattern : llama3_pattern;
    byte_level.use_regex = false;
    return {split, byte_level};
  }
  known = name == "gpt2" || name == "gpt-2" || name == "default";
  return {byte_level};
}

// A pipeline step ready to run.
struct Step {
  PreSplit::Behavior behavior = PreSplit::Behavior::isolated;
  bool invert = false;
  bool add_prefix_space = false;
  std::unique_ptr<const Regex> regex;  // none: the step only prefixes
};

Step compile_step(const PreSplit& split) {
  Step step;
  switch (split.kind) {
    case PreSplit::Kind::pattern:
      step.behavior = split.behavior;
      step.invert = split.invert;
      step.regex = Regex::oniguruma(split.pattern, split.literal);
      break;
    case PreSplit::Kind::digits:
      // One match per numeric character; runs of them are joined by the contiguous behaviour.
      step.behavior = split.individual_digits ? PreSplit::Behavior::isolated : PreSplit::Behavior::contiguous;
      step.regex = std::make_unique<const Regex>("\\p{N}", std::string("[\\p{N}") + recent_numbers + recent_digits + "]",
                                                 false);
      break;
    case PreSplit::Kind::byte_level:
      step.add_prefix_space = split.add_prefix_space;
      if (split.use_regex) step.regex = Regex::oniguruma(gpt2_pattern, false);
      break;
  }
  return step;
}

// --- Merges --------------------------------------------------------------------------------------

struct PairMerge {
  std::uint32_t rank = no_rank;
  std::uint32_t merged = no_token;
};

// Open addressing from a pair of token ids to their merge: lookups are the inner loop of BPE.
class PairTable {
 public:
  explicit PairTable(std::size_t count) {
    while ((std::size_t{1} << bits_) < count * 2 + 16) ++bits_;
    slots_.assign(std::size_t{1} << bits_, Slot{});
  }

  // A later merge of the same pair replaces the earlier one, as in `tokenizers`.
  void assign(std::uint32_t left, std::uint32_t right, PairMerge merge) {
    const std::uint64_t key = key_of(left, right);
    std::size_t at = home(key);
    while (slots_[at].key != empty && slots_[at].key != key) at = (at + 1) & (slots_.size() - 1);
    slots_[at] = Slot{key, merge};
  }

  PairMerge find(std::uint32_t left, std::uint32_t right) const {
    const std::uint64_t key = key_of(left, right);
    for (std::size_t at = home(key);; at = (at + 1) & (slots_.size() - 1)) {
      if (slots_[at].key == key) return slots_[at].merge;
      if (slots_[at].key == empty) return PairMerge{};
    }
  }

 private:
  static constexpr std::uint64_t empty = std::numeric_limits<std::uint64_t>::max();
  struct Slot {
    std::uint64_t key = empty;
    PairMerge merge;
  };
  static std::uint64_t key_of(std::uint32_t left, std::uint32_t right) {
    return (std::uint64_t{left} << 32) | right;
  }
  std::size_t home(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> (64 - bits_));
  }

  int bits_ = 4;
  std::vector<Slot> slots_;
};

}  // namespace

struct TokenizerData {
  TokenizerSpec spec;
  std::vector<std::string> bytes;  // what each token decodes to
  std::vector<bool> special;
  std::unordered_map<std::string, std::uint32_t> ids;  // the first id of each text
  std::array<std::uint32_t, 256> byte_ids{};           // the token of each single byte, if any
  PairTable pairs{0};
  std::vector<Step> steps;
};

namespace {

// --- Encoding ------------------------------------------------------------------------------------

// One encode call: its scratch space, and the output.
class Encoder {
 public:
  Encoder(const TokenizerData& data, std::vector<std::uint32_t>& out)
      : data_(data), out_(out), levels_(data.steps.size()) {}

  // Valid UTF-8 runs go through the pipeline; each invalid byte is a pre-token of its own.
  void text(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t run = 0;
    narrow_ = true;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t length = utf8_length(bytes + at, text.size() - at);
      if (length != 0) {
        // Lead bytes from 0xE1 on start the characters from U+1000 on.
        if (bytes[at] >= 0xE1) narrow_ = false;
        at += length;
        continue;
      }
      if (at > run) split(text.substr(run, at - run), 0);
      word(text.substr(at, 1));
      run = ++at;
      narrow_ = true;
    }
    if (text.size() > run) split(text.substr(run), 0);
  }

 private:
  struct Segment {
    std::size_t begin;
    std::size_t end;
    bool is_match;
  };
  struct Level {
    std::vector<Segment> segments;
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    std::string prefixed;
  };

  // Runs step `index` and the ones after it on `piece`.
  void split(std::string_view piece, std::size_t index) {
    if (piece.empty()) return;
    if (index == data_.steps.size()) {
      word(piece);
      return;
    }
    const Step& step = data_.steps[index];
    Level& level = levels_[index];
    if (step.add_prefix_space && piece.front() != ' ') {
      level.prefixed.assign(1, ' ');
      level.prefixed.append(piece);
      piece = level.prefixed;
    }
    if (step.regex == nullptr) {
      split(piece, index + 1);
      return;
    }
    if (step.behavior == PreSplit::Behavior::isolated) {
      // Every segment is a piece, matched or not: no need to collect them first.
      for_each_segment(*step.regex, piece, [&](std::size_t begin, std::size_t end, bool) {
        split(piece.substr(begin, end - begin), index + 1);
      });
      return;
    }
    level.segments.clear();
    for_each_segment(*step.regex, piece, [&](std::size_t begin, std::size_t end, bool is_match) {
      level.segments.push_back({begin, end, is_match != step.invert});
    });
    apply_behavior(step.behavior, level.segments, level.pieces);
    for (const auto& [begin, end] : level.pieces) split(piece.substr(begin, end - begin), index + 1);
  }

  // Visits the matches and the text between them, in order, covering `piece`. An empty match
  // right where the previous match ended does not count (Oniguruma's find-iterator in
  // `tokenizers`). Empty matches are visited too: they matter to the merging behaviours.
  template <typename Visit>
  void for_each_segment(const Regex& regex, std::string_view piece, Visit visit) const {
    std::size_t covered = 0;
    std::size_t from = 0;
    bool matched_before = false;
    std::size_t begin = 0;
    std::size_t end = 0;
    while (from <= piece.size() && regex.search(piece, narrow_, from, begin, end)) {
      if (begin == end && matched_before && covered == end) {
        from += from < piece.size() ? utf8_length(reinterpret_cast<const unsigned char*>(piece.data()) + from,
                                                  piece.size() - from)
                                    : 1;
        continue;
      }
      if (begin != covered) visit(covered, begin, false);
      visit(begin, end, true);
      covered = end;
      from = end;
      matched_before = true;
    }
    if (covered != piece.size()) visit(covered, piece.size(), false);
  }

  static void apply_behavior(PreSplit::Behavior behavior, const std::vector<Segment>& segments,
                             std::vector<std::pair<std::size_t, std::size_t>>& pieces) {
    using Behavior = PreSplit::Behavior;
    pieces.clear();
    bool previous_match = false;
    switch (behavior) {
      case Behavior::isolated:
        for (const Segment& s : segments) pieces.emplace_back(s.begin, s.end);
        break;
      case Behavior::removed:
        for (const Segment& s : segments) {
          if (!s.is_match) pieces.emplace_back(s.begin, s.end);
        }
        break;
      case Behavior::merged_with_previous:
        // A match joins the piece before it, unless that piece is itself a match.
        for (const Segment& s : segments) {
          if (s.is_match && !previous_match && !pieces.empty()) {
            pieces.back().second = s.end;
          } else {
            pieces.emplace_back(s.begin, s.end);
          }
          previous_match = s.is_match;
        }
        break;
      case Behavior::merged_with_next:
        // The mirror image: walked from the end, a match joins the piece after it.
        for (auto s = segments.rbegin(); s != segments.rend(); ++s) {
          if (s->is_match && !previous_match && !pieces.empty()) {
            pieces.back().first = s->begin;
          } else {
            pieces.emplace_back(s->begin, s->end);
          }
          previous_match = s->is_match;
        }
        std::reverse(pieces.begin(), pieces.end());
        break;
      case Behavior::contiguous:
        // Neighbours of the same kind form one piece.
        for (std::size_t i = 0; i < segments.size(); ++i) {
          if (i > 0 && segments[i].is_match == segments[i - 1].is_match) {
            pieces.back().second = segments[i].end;
          } else {
            pieces.emplace_back(segments[i].begin, segments[i].end);
          }
        }
        break;
    }
  }

  void word(std::string_view piece) {
    if (data_.spec.ignore_merges && take_whole(piece)) return;
    symbols_.clear();
    for (const char c : piece) {
      const std::uint32_t id = data_.byte_ids[static_cast<unsigned char>(c)];
      // A byte the vocabulary lacks is dropped, as `tokenizers` does without an unknown token.
      if (id != no_token) symbols_.push_back(id);
    }
    if (symbols_.size() < long_word) {
      merge_short();
    } else {
      merge_long();
    }
    out_.insert(out_.end(), symbols_.begin(), symbols_.end());
  }

  bool take_whole(std::string_view piece) {
    spelled_.clear();
    for (const char c : piece) spelled_ += alphabet().spelling(static_cast<unsigned char>(c));
    const auto found = data_.ids.find(spelled_);
    if (found == data_.ids.end() || data_.special[found->second]) return false;
    out_.push_back(found->second);
    return true;
  }

  // Repeatedly merges the lowest-ranked pair, the leftmost of equals. Quadratic, and the fastest
  // way for the short words that are nearly all of them.
  void merge_short() {
    if (symbols_.size() < 2) return;
    pair_merges_.resize(symbols_.size() - 1);
    for (std::size_t i = 0; i + 1 < symbols_.size(); ++i) pair_merges_[i] = data_.pairs.find(symbols_[i], symbols_[i + 1]);
    while (!pair_merges_.empty()) {
      const auto best = std::min_element(pair_merges_.begin(), pair_merges_.end(),
                                         [](const PairMerge& a, const PairMerge& b) { return a.rank < b.rank; });
      if (best->rank == no_rank) break;
      const auto at = static_cast<std::size_t>(best - pair_merges_.begin());
      symbols_[at] = best->merged;
      symbols_.erase(symbols_.begin() + static_cast<std::ptrdiff_t>(at) + 1);
      pair_merges_.erase(best);
      if (at < pair_merges_.size()) pair_merges_[at] = data_.pairs.find(symbols_[at], symbols_[at + 1]);
      if (at > 0) pair_merges_[at - 1] = data_.pairs.find(symbols_[at - 1], symbols_[at]);
    }
  }

  // The same order of merges in O(n log n): a queue of candidate pairs by (rank, position) over
  // a linked list of symbols; a candidate whose pair has changed since is skipped.
  void merge_long() {
    if (symbols_.size() >= none) throw std::length_error("a pre-token of 4 GiB or more");
    const auto count = static_cast<std::uint32_t>(symbols_.size());
    next_.resize(count);
    previous_.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      next_[i] = i + 1;
      previous_[i] = i == 0 ? none : i - 1;
    }
    queue_.clear();
    for (std::uint32_t i = 0; i + 1 < count; ++i) push_candidate(i, i + 1);
    while (!queue_.empty()) {
      std::pop_heap(queue_.begin(), queue_.end(), std::greater<>());
      const std::uint64_t candidate = queue_.back();
      queue_.pop_back();
      const auto rank = static_cast<std::uint32_t>(candidate >> 32);
      const auto at = static_cast<std::uint32_t>(candidate);
      if (symbols_[at] == no_token || next_[at] >= count) continue;
      const std::uint32_t right = next_[at];
      const PairMerge merge = data_.pairs.find(symbols_[at], symbols_[right]);
      if (merge.rank != rank) continue;
      symbols_[at] = merge.merged;
      symbols_[right] = no_token;
      next_[at] = next_[right];
      if (next_[at] < count) previous_[next_[at]] = at;
      if (previous_[at] != none) push_candidate(previous_[at], at);
      if (next_[at] < count) push_candidate(at, next_[at]);
    }
    symbols_.erase(std::remove(symbols_.begin(), symbols_.end(), no_token), symbols_.end());
  }

  // Candidates are (rank, position) packed in one integer, so the queue orders them by rank and
  // then from the left.
  void push_candidate(std::uint32_t left, std::uint32_t right) {
    const PairMerge merge = data_.pairs.find(symbols_[left], symbols_[right]);
    if (merge.rank == no_rank) return;
    queue_.push_back((std::uint64_t{merge.rank} << 32) | left);
    std::push_heap(queue_.begin(), queue_.end(), std::greater<>());
  }

  static constexpr std::size_t long_word = 64;
  static constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();

  const TokenizerData& data_;
  std::vector<std::uint32_t>& out_;
  bool narrow_ = true;  // the current run of valid UTF-8 has no character from U+1000 on
  std::vector<Level> levels_;
  std::vector<std::uint32_t> symbols_;
  std::vector<PairMerge> pair_merges_;
  std::vector<std::uint32_t> next_;
  std::vector<std::uint32_t> previous_;
  std::vector<std::uint64_t> queue_;
  std::string spelled_;
};

// --- Building ------------------------------------------------------------------------------------

void check_types(const TokenizerSpec& spec) {
  if (spec.tokens.empty()) throw std::invalid_argument("the tokenizer has no tokens");
  if (spec.tokens.size() >= no_token) throw std::invalid_argument("the tokenizer has too many tokens");
  if (!spec.types.empty() && spec.types.size() != spec.tokens.size()) {
    throw std::invalid_argument("the tokenizer has " + std::to_string(spec.tokens.size()) + " tokens but " +
                                std::to_string(spec.types.size()) + " token types");
  }
}

void add_tokens(TokenizerData& data) {
  const TokenizerSpec& spec = data.spec;
  data.bytes.reserve(spec.tokens.size());
  data.special.reserve(spec.tokens.size());
  data.ids.reserve(spec.tokens.size());
  for (std::size_t id = 0; id < spec.tokens.size(); ++id) {
    const std::int32_t type = spec.types.empty() ? 1 : spec.types[id];
    const bool special = type == type_control || type == type_user_defined;
    data.special.push_back(special);
    data.bytes.push_back(special ? spec.tokens[id] : unspell(spec.tokens[id]));
    data.ids.emplace(spec.tokens[id], static_cast<std::uint32_t>(id));
  }
  for (std::size_t byte = 0; byte < 256; ++byte) {
    const auto found = data.ids.find(alphabet().spelling(static_cast<unsigned char>(byte)));
    data.byte_ids[byte] = found == data.ids.end() ? no_token : found->second;
  }
}

void add_merges(TokenizerData& data) {
  const std::vector<std::string>& merges = data.spec.merges;
  data.pairs = PairTable(merges.size());
  auto id_of = [&](const std::string& text, std::size_t rank) {
    const auto found = data.ids.find(text);
    if (found == data.ids.end()) {
      throw std::invalid_argument("merge " + std::to_string(rank) + " \"" + merges[rank] +
                                  "\" names a token not in the vocabulary: \"" + text + "\"");
    }
    return found->second;
  };
  for (std::size_t rank = 0; rank < merges.size(); ++rank) {
    const std::string& merge = merges[rank];
    const std::size_t space = merge.find(' ');
    if (space == std::string::npos || space == 0 || space + 1 == merge.size() ||
        merge.find(' ', space + 1) != std::string::npos) {
      throw std::invalid_argument("merge " + std::to_string(rank) + " \"" + merge +
                                  "\" is not two tokens separated by one space");
    }
    const std::string left = merge.substr(0, space);
    const std::string right = merge.substr(space + 1);
    data.pairs.assign(id_of(left, rank), id_of(right, rank),
                      PairMerge{static_cast<std::uint32_t>(rank), id_of(left + right, rank)});
  }
}

void add_pipeline(TokenizerData& data) {
  TokenizerSpec& spec = data.spec;
  if (spec.splits.empty()) {
    bool known = false;
    spec.splits = named_pipeline(spec.pre, known);
    if (!known) {
      spec.warning += (spec.warning.empty() ? "" : "; ") +
                      std::string("unknown pre-tokenizer \"" + spec.pre + "\": using the gpt2 one");
    }
    if (spec.pre == "llama-bpe") spec.ignore_merges = true;
  }
  for (std::size_t i = 0; i < spec.splits.size(); ++i) {
    if (spec.splits[i].kind == PreSplit::Kind::byte_level && i + 1 != spec.splits.size()) {
      throw std::invalid_argument("the byte-level pre-tokenizer step must be the last one");
    }
    data.steps.push_back(compile_step(spec.splits[i]));
  }
}

std::out_of_range outside_vocabulary(std::uint32_t id, std::size_t size) {
  return std::out_of_range("token id " + std::to_string(id) + " is outside the vocabulary of " +
                           std::to_string(size) + " tokens");
}

}  // namespace

Tokenizer::Tokenizer(std::shared_ptr<const TokenizerData> data) : data_(std::move(data)) {}

Tokenizer Tokenizer::from_spec(TokenizerSpec spec) {
  check_types(spec);
  auto data = std::make_shared<TokenizerData>();
  data->spec = std::move(spec);
  add_tokens(*data);
  add_merges(*data);
  add_pipeline(*data);
  return Tokenizer(std::move(data));
}

Tokenizer Tokenizer::byte_level() {
  TokenizerSpec spec;
  for (int byte = 0; byte < 256; ++byte) spec.tokens.push_back(alphabet().spelling(static_cast<unsigned char>(byte)));
  spec.types.assign(256, 1);
  for (const char* text : {"<|endoftext|>", "<|im_start|>", "<|im_end|>"}) {
    spec.tokens.emplace_back(text);
    spec.types.push_back(type_control);
  }
  spec.pre = "gpt2";
  return from_spec(std::move(spec));
}

std::vector<std::uint32_t> Tokenizer::encode(std::string_view text) const {
  std::vector<std::uint32_t> ids;
  ids.reserve(text.size() / 3 + 1);
  Encoder(*data_, ids).text(text);
  return ids;
}

std::string Tokenizer::decode(const std::uint32_t* ids, std::size_t count) const {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (ids[i] >= data_->bytes.size()) throw outside_vocabulary(ids[i], data_->bytes.size());
    text += data_->bytes[ids[i]];
  }
  return text;
}

std::optional<std::uint32_t> Tokenizer::find(std::string_view token_text) const {
  const auto found = data_->ids.find(std::string(token_text));
  if (found == data_->ids.end()) return std::nullopt;
  return found->second;
}

std::size_t Tokenizer::size() const { return data_->spec.tokens.size(); }

bool Tokenizer::is_special(std::uint32_t id) const { return id < data_->special.size() && data_->special[id]; }

const std::string& Tokenizer::text_of(std::uint32_t id) const {
  if (id >= data_->spec.tokens.size()) throw outside_vocabulary(id, data_->spec.tokens.size());
  return data_->spec.tokens[id];
}

const std::string& Tokenizer::warning() const { return data_->spec.warning; }

const TokenizerSpec& Tokenizer::spec() const { return data_->spec; }

}  // namespace orvel_engine
