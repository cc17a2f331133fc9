// The engine's byte-level BPE tokenizer: merges on a hand-built vocabulary, the pre-tokenizer
// pipelines, tokenizer.json in and out, and agreement with Hugging Face `tokenizers` on the
// SmolLM2 vocabulary over a generated corpus (tokenizer_reference.py makes the reference).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/engine/tokenizer.hpp"

namespace {

using orvel_engine::PreSplit;
using orvel_engine::Tokenizer;
using orvel_engine::TokenizerSpec;
using Json = nlohmann::json;
using Pieces = std::vector<std::string>;

// `bytes` spelled in the byte alphabet that vocabularies are written in.
std::string spelled(std::string_view bytes) {
  // Built on the first call and kept, since many tests call this once per byte. The byte-level
  // tokenizer gives byte b the id b, so looking up the text of id b yields that byte's spelling.
  static const Tokenizer bytes_only = Tokenizer::byte_level();
  std::string text;
  // The cast matters where char is signed: 0xFF would otherwise turn into the id 4294967295, which
  // is outside the vocabulary and makes text_of throw.
  for (const char c : bytes) text += bytes_only.text_of(static_cast<unsigned char>(c));
  return text;
}

// The 256 byte tokens (id = byte), then `extra` (spelled), with `merges` (spelled).
TokenizerSpec byte_spec(const Pieces& extra, const Pieces& merges) {
  TokenizerSpec spec;
  // Pushed in byte order so that a token's id equals its byte. Tests lean on this when they write
  // 'h' or 'a' where an id is expected.
  for (int byte = 0; byte < 256; ++byte) spec.tokens.push_back(spelled(std::string(1, static_cast<char>(byte))));
  // The extra tokens are taken as already spelled (a space is written Ġ) and get the ids from 256
  // on, in the order given.
  spec.tokens.insert(spec.tokens.end(), extra.begin(), extra.end());
  // A merge's position in the list is its rank, and the text it produces must be among the tokens,
  // or from_spec refuses the spec.
  spec.merges = merges;
  spec.pre = "gpt2";
  return spec;
}

// Sets the kind and the pattern and leaves the other fields at their defaults. With the default
// behaviour a match becomes a piece of its own, as the "x*" case further down shows.
PreSplit step(PreSplit::Kind kind, std::string pattern = "") {
  PreSplit split;
  split.kind = kind;
  split.pattern = std::move(pattern);
  return split;
}

// The last step of a pipeline that splits by patterns of its own.
PreSplit byte_level_only() {
  PreSplit split = step(PreSplit::Kind::byte_level);
  // With its own pattern switched on, the byte-level step would cut the pieces a second time and
  // hide what the steps before it did.
  split.use_regex = false;
  return split;
}

// Gives tokens in their vocabulary spelling, so a leading space shows as Ġ and "é" as two symbols.
// Use decode to get the original bytes back.
std::vector<std::string> texts_of(const Tokenizer& tokenizer, const std::vector<std::uint32_t>& ids) {
  std::vector<std::string> texts;
  for (const std::uint32_t id : ids) texts.push_back(tokenizer.text_of(id));
  return texts;
}

std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Unlike texts_of this returns raw bytes, so its result can be compared with the text that was
// encoded.
std::string decode(const Tokenizer& tokenizer, const std::vector<std::uint32_t>& ids) {
  return tokenizer.decode(ids.data(), ids.size());
}

// Ranks are chosen so that the order of merges shows: "b c" outranks the leftmost pair "a b".
Tokenizer merging_tokenizer() {
  // The extra tokens list each merge's result, and the order of the merges sets their ranks: "b c"
  // is 0, "a b" is 1, "ab ab" is 6. Reordering the merges changes the expected tokens in the tests
  // below.
  TokenizerSpec spec = byte_spec({"bc", "ab", "aa", "Ġt", "he", "Ġthe", "abab", "ÿa", "<|im_start|>"},
                                 {"b c", "a b", "a a", "Ġ t", "h e", "Ġt he", "ab ab", "ÿ a"});
  // There has to be one type per token. All are ordinary except the last, whose type 3 makes
  // "<|im_start|>" special, so that token must stay at the end of the list.
  spec.types.assign(spec.tokens.size(), 1);
  spec.types.back() = 3;
  return Tokenizer::from_spec(std::move(spec));
}

// In "abc" the pair "b c" has rank 0 and goes before "a b", leaving "a" and "bc". In "ababab"
// three "ab" form first, then the leftmost two join, giving "abab" and "ab". " the" goes through
// "Ġt" and "he" to "Ġthe", while "the" stops at "t" and "he" because no merge joins those two.
TEST(TokenizerMerges, LowestRankFirstThenLeftmost) {
  const Tokenizer tokenizer = merging_tokenizer();
  struct Case {
    std::string text;
    Pieces tokens;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"abc", {"a", "bc"}},
      {"abab", {"abab"}},
      {"ababab", {"abab", "ab"}},
      {"aaa", {"aa", "a"}},
      {" the", {"Ġthe"}},
      {"the", {"t", "he"}},
      {" theabc", {"Ġthe", "a", "bc"}},
      {"ab ab", {"ab", "Ġ", "ab"}},
      {"xyz", {"x", "y", "z"}},
      // No merges: the bytes of a character, each its own token.
      {"é", {"Ã", "©"}},
      {"€", {"â", "Ĥ", "¬"}},
  };
  for (const Case& c : cases) {
    const auto ids = tokenizer.encode(c.text);
    EXPECT_EQ(texts_of(tokenizer, ids), c.tokens) << c.text;
    // Decoding is checked next to the tokens because it must restore the bytes however they were
    // merged, including a character split over several tokens such as "€".
    EXPECT_EQ(decode(tokenizer, ids), c.text);
  }
  // Words of 64 symbols and more take the queue-driven path; it must merge in the same order.
  Pieces abab_then_ab(50, "abab");
  // 101 copies of "ab" are one word of 202 symbols. They become 101 "ab", which pair up from the
  // left into 50 "abab", and the odd one stays at the end.
  abab_then_ab.push_back("ab");
  EXPECT_EQ(texts_of(tokenizer, tokenizer.encode(repeat("ab", 101))), abab_then_ab);
  // 129 symbols give 64 "aa" and a single "a" at the end. A queue that broke ties between equal
  // ranks in another order would leave the single "a" elsewhere.
  Pieces aa_then_a(64, "aa");
  aa_then_a.push_back("a");
  EXPECT_EQ(texts_of(tokenizer, tokenizer.encode(repeat("a", 129))), aa_then_a);
  Pieces a_bc;
  // 90 symbols in which "b c" must win over "a b" thirty times, so this checks rank order in the
  // long path, where the two cases above check the order among equal ranks.
  for (int i = 0; i < 30; ++i) a_bc.insert(a_bc.end(), {"a", "bc"});
  EXPECT_EQ(texts_of(tokenizer, tokenizer.encode(repeat("abc", 30))), a_bc);
}

TEST(TokenizerMerges, SpecialTokensComeOnlyFromIds) {
  const Tokenizer tokenizer = merging_tokenizer();
  const auto start = tokenizer.find("<|im_start|>");
  // Fatal on purpose: the lines below dereference the result, which would be undefined for an
  // empty optional.
  ASSERT_TRUE(start.has_value());
  EXPECT_TRUE(tokenizer.is_special(*start));
  EXPECT_FALSE(tokenizer.is_special(*tokenizer.find("ab")));
  EXPECT_FALSE(tokenizer.find("nope").has_value());

  const std::string text = "<|im_start|>user";
  const auto ids = tokenizer.encode(text);
  // Text that merely looks like a special token must come out as ordinary tokens. Otherwise a
  // user's message could place a role marker in the prompt.
  for (const std::uint32_t id : ids) EXPECT_FALSE(tokenizer.is_special(id)) << tokenizer.text_of(id);
  EXPECT_EQ(decode(tokenizer, ids), text);

  // A special token decodes to its text, as it is, next to ordinary bytes.
  const std::vector<std::uint32_t> placed = {*start, 'h', 'i'};
  EXPECT_EQ(decode(tokenizer, placed), "<|im_start|>hi");
}

// Covers both sides of the flag on one vocabulary: a whole word that is an ordinary token is taken
// at once, and one that is a special token is still broken up.
TEST(TokenizerMerges, IgnoringMergesTakesWholeWordsButNeverSpecialOnes) {
  // "abc" is a token that the merges never reach: "b c" leaves "a" and "bc" with no merge between.
  TokenizerSpec spec = byte_spec({"bc", "abc", "xyz"}, {"b c"});
  spec.types.assign(spec.tokens.size(), 1);
  // "xyz" is the last token and becomes the special one, which the cases below rely on.
  spec.types.back() = 3;
  // The spec is passed without a move because it is changed and used again for the second
  // tokenizer.
  const Tokenizer merging = Tokenizer::from_spec(spec);
  EXPECT_EQ(texts_of(merging, merging.encode("abc xyz")), (Pieces{"a", "bc", "Ġ", "x", "y", "z"}));
  spec.ignore_merges = true;
  const Tokenizer ignoring = Tokenizer::from_spec(spec);
  // Here the second word is "Ġxyz", with its space, which is no token at all. It falls apart for
  // that reason and says nothing yet about special tokens.
  EXPECT_EQ(texts_of(ignoring, ignoring.encode("abc xyz")), (Pieces{"abc", "Ġ", "x", "y", "z"}));
  // Without the space the word matches the text of the special token exactly, so this line is the
  // one that shows whole-word lookup passing over special tokens.
  EXPECT_EQ(texts_of(ignoring, ignoring.encode("xyz")), (Pieces{"x", "y", "z"}));
}

// Each byte that is not part of a valid sequence has to become one token and survive decoding. For
// "\xe2\x82 x" that means the two bytes of the cut-off character, the space and the "x", which
// makes four.
TEST(TokenizerMerges, InvalidUtf8IsOneTokenPerBadByte) {
  const Tokenizer tokenizer = merging_tokenizer();
  struct Case {
    std::string text;
    std::size_t tokens;
  };
  const std::vector<Case> cases = {
      {"\xff", 1},
      {"a\xc3", 2},                  // cut-off sequence at the end
      {"\xe2\x82 x", 4},             // cut-off sequence before more text
      {"\xed\xa0\x80", 3},           // a surrogate
      {"\xc0\xaf", 2},               // an overlong '/'
      {"\xf4\x90\x80\x80", 4},       // past U+10FFFF
      {std::string("a\0b", 3), 3},  // NUL is a character like any other
  };
  for (const Case& c : cases) {
    const auto ids = tokenizer.encode(c.text);
    // The text is printed through PrintToString because the bytes are not valid UTF-8 and may hold
    // a NUL, which would garble or cut short the failure message.
    EXPECT_EQ(ids.size(), c.tokens) << testing::PrintToString(c.text);
    EXPECT_EQ(decode(tokenizer, ids), c.text);
  }
  // The merge "ÿ a" joins byte 0xFF and 'a'; a bad byte is a pre-token of its own, so it does not.
  EXPECT_EQ(texts_of(tokenizer, tokenizer.encode("\xff" "a")), (Pieces{"ÿ", "a"}));
}

TEST(TokenizerMerges, HugeRunsEncodeAndRoundTrip) {
  const Tokenizer tokenizer = merging_tokenizer();
  // Each text holds a run of 1,048,576 equal characters, from a different character class each
  // time. Code that recursed once per character, or rescanned the word after each merge, would run
  // out of stack or time here.
  for (const std::string& text : {std::string(1 << 20, 'a'), std::string(1 << 20, ' ') + "x",
                                  std::string(1 << 20, '\n'), std::string(1 << 20, '7'), std::string(1 << 20, '!')}) {
    EXPECT_EQ(decode(tokenizer, tokenizer.encode(text)), text);
  }
  // 2^20 symbols pair up into 2^19 "aa". It ends there because the vocabulary has no merge of "aa"
  // with "aa".
  EXPECT_EQ(tokenizer.encode(std::string(1 << 20, 'a')).size(), std::size_t{1} << 19);
}

// Every refusal must be an invalid_argument whose message names the culprit. Merges are counted
// from 0, so in {"b c", "a  b"} the second one, with two spaces, is reported as "merge 1".
TEST(TokenizerMerges, BadDataIsRefused) {
  struct Case {
    std::function<void(TokenizerSpec&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](TokenizerSpec& s) { s.merges = {"a q"}; }, "\"aq\""},
      {[](TokenizerSpec& s) { s.merges = {"Q! a"}; }, "\"Q!\""},
      {[](TokenizerSpec& s) { s.merges = {"ab"}; }, "merge 0 \"ab\""},
      {[](TokenizerSpec& s) { s.merges = {"b c", "a  b"}; }, "merge 1"},
      {[](TokenizerSpec& s) { s.types = {1, 1}; }, "token types"},
      {[](TokenizerSpec& s) { s.tokens.clear(); }, "no tokens"},
      {[](TokenizerSpec& s) { s.splits = {step(PreSplit::Kind::pattern, "(unclosed")}; }, "(unclosed"},
      {[](TokenizerSpec& s) { s.splits = {step(PreSplit::Kind::byte_level), step(PreSplit::Kind::digits)}; }, "last"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh valid spec of 257 tokens and breaks one thing in it, so the
    // error can be put down to that change alone.
    TokenizerSpec spec = byte_spec({"bc"}, {"b c"});
    c.change(spec);
    try {
      // The tokenizer is thrown away, since only the exception counts. An exception of another
      // type is not caught below and fails the test as well.
      Tokenizer::from_spec(std::move(spec));
      ADD_FAILURE() << "accepted; expected an error naming " << c.message;
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
}

TEST(TokenizerMerges, IdsOutsideTheVocabularyThrowNamingTheId) {
  const Tokenizer tokenizer = Tokenizer::byte_level();
  // 256 bytes and three special tokens, so 258 is the last valid id and 259 the first one outside.
  ASSERT_EQ(tokenizer.size(), 259u);
  const std::vector<std::uint32_t> ids = {'a', 259};
  try {
    decode(tokenizer, ids);
    ADD_FAILURE() << "decoded an id past the end";
  } catch (const std::out_of_range& error) {
    EXPECT_NE(std::string(error.what()).find("259"), std::string::npos) << error.what();
  }
  EXPECT_THROW(tokenizer.text_of(4000000000u), std::out_of_range);
  // Asking whether an unknown id is special gives false and does not throw, unlike text_of and
  // decode.
  EXPECT_FALSE(tokenizer.is_special(4000000000u));
}

TEST(TokenizerMerges, ByteLevelFallbackVocabulary) {
  const Tokenizer tokenizer = Tokenizer::byte_level();
  // An empty optional never equals a value, so a missing token shows up as a plain failure here
  // and needs no check of its own first.
  EXPECT_EQ(tokenizer.find("<|endoftext|>"), 256u);
  EXPECT_EQ(tokenizer.find("<|im_start|>"), 257u);
  EXPECT_EQ(tokenizer.find("<|im_end|>"), 258u);
  for (std::uint32_t id = 0; id < tokenizer.size(); ++id) EXPECT_EQ(tokenizer.is_special(id), id >= 256) << id;
  const std::string text = "héllo\r\n<|im_end|> 😀\xff";
  const auto ids = tokenizer.encode(text);
  // With no merges there is one token per byte, and that includes the ten bytes of "<|im_end|>",
  // which stay ordinary text, and the stray 0xFF at the end.
  EXPECT_EQ(ids.size(), text.size());
  EXPECT_EQ(decode(tokenizer, ids), text);
}

// --- Pre-tokenizer pipelines ---------------------------------------------------------------------

// The pre-tokens `spec`'s pipeline cuts `text` into, seen through a vocabulary of just the
// expected pieces, each taken whole: a piece cut differently has no token and drops out.
Pieces pre_tokens(TokenizerSpec spec, std::string_view text, const Pieces& expected) {
  spec.tokens.clear();
  for (const std::string& piece : expected) {
    // Expected pieces may repeat, as "a" does in the split tests, but the vocabulary should list
    // each text once.
    if (std::find(spec.tokens.begin(), spec.tokens.end(), spelled(piece)) == spec.tokens.end()) {
      spec.tokens.push_back(spelled(piece));
    }
  }
  // from_spec refuses an empty vocabulary, so an empty list of expected pieces gets one filler
  // token.
  if (spec.tokens.empty()) spec.tokens.push_back("unused");
  spec.ignore_merges = true;
  const Tokenizer tokenizer = Tokenizer::from_spec(std::move(spec));
  Pieces pieces;
  // Ids are decoded one at a time to keep the cuts between pieces visible. Decoding them together
  // would give joined text.
  for (const std::uint32_t id : tokenizer.encode(text)) pieces.push_back(tokenizer.decode(&id, 1));
  return pieces;
}

// The same line of text sets the pipelines apart. "12345" stays whole with its space in gpt2, is
// cut into single digits in smollm and qwen2, and into "123" and "45" in llama-bpe. The capital
// contraction "'M" is one piece in llama-bpe and qwen2 but two in gpt2 and smollm.
TEST(TokenizerPipelines, NamedPipelinesSplitAsTokenizersDoes) {
  struct Case {
    std::string pre;
    std::string text;
    Pieces pieces;
  };
  // The expected pieces are what `tokenizers` gives with the same pipelines.
  const std::vector<Case> cases = {
      {"gpt2", "I'M 12345 ok\n\n  x", {"I", "'", "M", " 12345", " ok", "\n\n ", " x"}},
      {"smollm", "I'M 12345 ok\n\n  x", {"I", "'", "M", " ", "1", "2", "3", "4", "5", " ok", "\n\n ", " x"}},
      {"llama-bpe", "I'M 12345 ok\n\n  x", {"I", "'M", " ", "123", "45", " ok", "\n\n", " ", " x"}},
      {"qwen2", "I'M 12345 ok\n\n  x", {"I", "'M", " ", "1", "2", "3", "4", "5", " ok", "\n\n", " ", " x"}},
      {"gpt2", "don't  \r\n\tstop!!", {"don", "'t", "  \r\n", "\t", "stop", "!!"}},
      {"llama-bpe", "don't  \r\n\tstop!!", {"don", "'t", "  \r\n", "\tstop", "!!"}},
      // U+0085 is whitespace to the reference, U+180E is not; a letter of Unicode 15 is a letter.
      {"gpt2", "n² \u0085a", {"n", "²", " ", "\u0085", "a"}},
      {"qwen2", "n² \u0085a", {"n", "²", " ", "\u0085a"}},
      {"gpt2", "x\u180e!", {"x", "\u180e!"}},
      {"gpt2", "a\U00031350", {"a\U00031350"}},
  };
  for (const Case& c : cases) {
    TokenizerSpec spec;
    spec.pre = c.pre;
    // The expected pieces go in twice: as the vocabulary the text is seen through, and as the
    // result to compare with.
    EXPECT_EQ(pre_tokens(spec, c.text, c.pieces), c.pieces) << c.pre << " " << testing::PrintToString(c.text);
  }
}

// "invert" swaps the roles of matches and gaps. With "a" as the pattern the matches then become
// "x", "yb" and "z ", so inverted merged_with_previous cuts in the same places as plain
// merged_with_next.
TEST(TokenizerPipelines, SplitBehaviours) {
  using Behavior = PreSplit::Behavior;
  struct Case {
    Behavior behavior;
    bool invert;
    Pieces pieces;
  };
  // Splitting "xaaybaz a" at "a", as `tokenizers` does.
  const std::vector<Case> cases = {
      {Behavior::removed, false, {"x", "yb", "z "}},
      {Behavior::removed, true, {"a", "a", "a", "a"}},
      {Behavior::isolated, false, {"x", "a", "a", "yb", "a", "z ", "a"}},
      {Behavior::merged_with_previous, false, {"xa", "a", "yba", "z a"}},
      {Behavior::merged_with_previous, true, {"x", "a", "ayb", "az ", "a"}},
      {Behavior::merged_with_next, false, {"x", "a", "ayb", "az ", "a"}},
      {Behavior::merged_with_next, true, {"xa", "a", "yba", "z a"}},
      {Behavior::contiguous, false, {"x", "aa", "yb", "a", "z ", "a"}},
  };
  for (const Case& c : cases) {
    PreSplit split = step(PreSplit::Kind::pattern, "a");
    split.behavior = c.behavior;
    split.invert = c.invert;
    TokenizerSpec spec;
    // The byte-level step has to come last. It does no splitting here, so the cuts come from the
    // pattern step alone.
    spec.splits = {split, byte_level_only()};
    EXPECT_EQ(pre_tokens(spec, "xaaybaz a", c.pieces), c.pieces) << static_cast<int>(c.behavior) << c.invert;
  }
  // Empty matches: one right after a match does not count, the others split.
  TokenizerSpec spec;
  // On "abxxcx" the empty match between "a" and "b" separates them, "xx" is a match of its own,
  // and the empty match right after it is passed over, so "c" follows directly.
  spec.splits = {step(PreSplit::Kind::pattern, "x*"), byte_level_only()};
  EXPECT_EQ(pre_tokens(spec, "abxxcx", {"a", "b", "xx", "c", "x"}), (Pieces{"a", "b", "xx", "c", "x"}));
  // Now a match joins the piece in front of it: "xx" goes to "b" and the last "x" to "c". The
  // empty match after "a" still cuts there, though it adds no text.
  spec.splits.front().behavior = Behavior::merged_with_previous;
  EXPECT_EQ(pre_tokens(spec, "abxxcx", {"a", "bxx", "cx"}), (Pieces{"a", "bxx", "cx"}));
}

TEST(TokenizerPipelines, UnknownNamesFallBackToGpt2AndSaySo) {
  for (const std::string name : {"gpt2", "gpt-2", "default", "smollm", "llama-bpe", "qwen2"}) {
    TokenizerSpec spec = byte_spec({}, {});
    spec.pre = name;
    EXPECT_EQ(Tokenizer::from_spec(spec).warning(), "") << name;
  }
  TokenizerSpec spec = byte_spec({}, {});
  spec.pre = "brand-new";
  // The text is chosen to recognise gpt2: a space and a run of digits form one piece there, while
  // the other named pipelines cut the space off. With any other cut " 12" would be missing from
  // the result.
  EXPECT_EQ(pre_tokens(spec, "ab 12", {"ab", " 12"}), (Pieces{"ab", " 12"}));
  const Tokenizer tokenizer = Tokenizer::from_spec(spec);
  EXPECT_NE(tokenizer.warning().find("brand-new"), std::string::npos) << tokenizer.warning();
}

// --- tokenizer.json ------------------------------------------------------------------------------

// A byte-level tokenizer.json whose vocabulary is `pieces` (spelled), taken whole.
Json tokenizer_json(const Pieces& pieces, Json pre_tokenizer) {
  Json vocab = Json::object();
  // The id is the number of entries so far. A repeated piece is not inserted and leaves the size
  // as it was, so the ids stay consecutive from 0, as the loader requires.
  for (const std::string& piece : pieces) vocab.emplace(spelled(piece), vocab.size());
  return {{"version", "1.0"},
          {"added_tokens", Json::array()},
          {"normalizer", nullptr},
          {"pre_tokenizer", std::move(pre_tokenizer)},
          {"post_processor", nullptr},
          {"decoder", {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}}},
          {"model",
           {{"type", "BPE"},
            {"dropout", nullptr},
            {"vocab", std::move(vocab)},
            {"merges", Json::array()},
            {"ignore_merges", true}}}};
}

Json byte_level_json(bool use_regex) {
  // add_prefix_space is written out because leaving it away means true: the bare ByteLevel case
  // below turns "hello" into " hello".
  return {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", use_regex}};
}

Json sequence(std::vector<Json> steps) { return {{"type", "Sequence"}, {"pretokenizers", steps}}; }

Json split_json(const char* kind, const char* pattern, const char* behavior, bool invert = false) {
  // The kind is the key of the pattern object, {"Regex": ...} or {"String": ...}. It decides
  // whether "." means any character or a literal dot.
  return {{"type", "Split"}, {"pattern", {{kind, pattern}}}, {"behavior", behavior}, {"invert", invert}};
}

TEST(TokenizerJson, EachPreTokenizerPiece) {
  struct Case {
    std::string name;
    Json pre_tokenizer;
    std::string text;
    Pieces pieces;
  };
  const std::vector<Case> cases = {
      {"ByteLevel", byte_level_json(true), "hello world", {"hello", " world"}},
      {"ByteLevel without its pattern", byte_level_json(false), "hello world", {"hello world"}},
      {"ByteLevel by default adds a space", {{"type", "ByteLevel"}}, "hello", {" hello"}},
      {"Digits one by one", sequence({{{"type", "Digits"}, {"individual_digits", true}}, byte_level_json(false)}),
       "ab123", {"ab", "1", "2", "3"}},
      {"Digits in runs", sequence({{{"type", "Digits"}, {"individual_digits", false}}, byte_level_json(false)}),
       "ab123c4", {"ab", "123", "c", "4"}},
      {"Split by a regex", sequence({split_json("Regex", "[.-]", "Isolated"), byte_level_json(false)}), "a-b.c",
       {"a", "-", "b", ".", "c"}},
      {"Split by a string", sequence({split_json("String", ".", "Removed"), byte_level_json(false)}), "a.b-c",
       {"a", "b-c"}},
      {"Split merged with next", sequence({split_json("Regex", "-", "MergedWithNext"), byte_level_json(false)}),
       "a-b", {"a", "-b"}},
      {"Split inverted", sequence({split_json("Regex", "-", "Removed", true), byte_level_json(false)}), "a-b",
       {"-"}},
      {"nested Sequence",
       sequence({sequence({split_json("String", "|", "Removed")}), byte_level_json(true)}), "x y|z",
       {"x", " y", "z"}},
  };
  for (const Case& c : cases) {
    // As in pre_tokens, the vocabulary is the list of expected pieces and whole words are taken,
    // so a wrong cut cannot produce the expected list by merging.
    const Tokenizer tokenizer = orvel_engine::tokenizer_from_json(tokenizer_json(c.pieces, c.pre_tokenizer).dump(), c.name);
    Pieces pieces;
    for (const std::uint32_t id : tokenizer.encode(c.text)) pieces.push_back(tokenizer.decode(&id, 1));
    EXPECT_EQ(pieces, c.pieces) << c.name;
  }
}

TEST(TokenizerJson, MergesInEitherFormAndAddedTokens) {
  Json json = tokenizer_json({"a", "b", "c", "ab", "abc"}, byte_level_json(true));
  // The helper turns ignore_merges on. It is switched off here so that the result comes from the
  // merge list.
  json["model"]["ignore_merges"] = false;
  // The two forms the format allows, mixed in one list: a string with a space and a pair of
  // strings. "abcab" first becomes "ab", "c", "ab" and then "abc", "ab", which needs both of them.
  json["model"]["merges"] = Json::array({"a b", Json::array({"ab", "c"})});
  // Added tokens continue the numbering after the five vocabulary entries, and the "special" flag
  // alone decides what is_special reports: 5 is special and 6 is not.
  json["added_tokens"] = Json::array({{{"id", 5}, {"content", "<|end|>"}, {"special", true}},
                                      {{"id", 6}, {"content", "<tool>"}, {"special", false}}});
  const Tokenizer tokenizer = orvel_engine::tokenizer_from_json(json.dump(), "merges.json");
  ASSERT_EQ(tokenizer.size(), 7u);
  EXPECT_EQ(texts_of(tokenizer, tokenizer.encode("abcab")), (Pieces{"abc", "ab"}));
  EXPECT_TRUE(tokenizer.is_special(5));
  EXPECT_FALSE(tokenizer.is_special(6));
  EXPECT_EQ(tokenizer.find("<tool>"), 6u);
  EXPECT_EQ(tokenizer.warning(), "");
}

TEST(TokenizerJson, NfcIsAcceptedButNotApplied) {
  // The only token is "e" followed by a combining accent. NFC would turn that into the single
  // character U+00E9, which this vocabulary cannot express, so the round trip below shows that the
  // text was left alone.
  Json json = tokenizer_json({"e\u0301"}, byte_level_json(false));
  json["normalizer"] = {{"type", "NFC"}};
  const Tokenizer tokenizer = orvel_engine::tokenizer_from_json(json.dump(), "nfc.json");
  EXPECT_NE(tokenizer.warning().find("NFC"), std::string::npos);
  EXPECT_EQ(decode(tokenizer, tokenizer.encode("e\u0301")), "e\u0301");
}

// Each case breaks one part of a valid file and expects the message to name it. Ids must be
// consecutive, so {"a": 0, "b": 2} is reported at id 2, and an added token may not take id 0,
// which "a" already has.
TEST(TokenizerJson, UnsupportedPiecesAreRefusedByName) {
  struct Case {
    std::function<void(Json&)> change;
    std::string named;
  };
  const std::vector<Case> cases = {
      {[](Json& j) { j["model"]["type"] = "WordPiece"; }, "WordPiece"},
      {[](Json& j) { j["model"]["dropout"] = 0.1; }, "dropout"},
      {[](Json& j) { j["model"]["byte_fallback"] = true; }, "byte_fallback"},
      {[](Json& j) { j["model"]["merges"] = {"a q"}; }, "\"q\""},
      {[](Json& j) { j["model"]["vocab"] = {{"a", 0}, {"b", 2}}; }, "token id 2"},
      {[](Json& j) { j["model"]["vocab"]["b"] = -1; }, "token id -1"},
      {[](Json& j) { j["added_tokens"] = {{{"id", 0}, {"content", "<x>"}, {"special", true}}}; }, "<x>"},
      {[](Json& j) { j["normalizer"] = {{"type", "Lowercase"}}; }, "Lowercase"},
      {[](Json& j) { j["pre_tokenizer"] = {{"type", "Metaspace"}}; }, "Metaspace"},
      {[](Json& j) { j["pre_tokenizer"] = sequence({{{"type", "Whitespace"}}, byte_level_json(true)}); }, "Whitespace"},
      {[](Json& j) { j["pre_tokenizer"] = nullptr; }, "pre-tokenizer"},
      {[](Json& j) { j["pre_tokenizer"] = {{"type", "Digits"}}; }, "ByteLevel"},
      {[](Json& j) { j["pre_tokenizer"] = sequence({split_json("Regex", "a", "Sideways"), byte_level_json(false)}); },
       "Sideways"},
      {[](Json& j) { j["pre_tokenizer"] = sequence({split_json("Regex", "(", "Isolated"), byte_level_json(false)}); },
       "does not compile"},
      {[](Json& j) { j["decoder"] = {{"type", "WordPiece"}}; }, "WordPiece"},
      {[](Json& j) { j = Json::array(); }, "object"},
  };
  for (const Case& c : cases) {
    Json json = tokenizer_json({"a", "b"}, byte_level_json(true));
    c.change(json);
    try {
      orvel_engine::tokenizer_from_json(json.dump(), "tiny.json");
      ADD_FAILURE() << "accepted; expected a refusal naming " << c.named;
    } catch (const std::invalid_argument& error) {
      const std::string message = error.what();
      // rfind with position 0 tests for a prefix. The name passed to the loader must open the
      // message, so that a user knows which file was refused.
      EXPECT_EQ(message.rfind("tiny.json: ", 0), 0u) << message;
      EXPECT_NE(message.find(c.named), std::string::npos) << message;
    }
  }
  // Text that is not JSON must also arrive as invalid_argument. The JSON library's own parse error
  // is a different type and would slip past callers that catch this one.
  EXPECT_THROW(orvel_engine::tokenizer_from_json("{not json", "broken.json"), std::invalid_argument);
}

TEST(TokenizerJson, ToJsonLoadsBackAsTheSameTokenizer) {
  for (const std::string pre : {"smollm", "llama-bpe"}) {
    TokenizerSpec spec = byte_spec({"bc", "ab", "Ġt", "he", "Ġthe", "<|im_start|>"}, {"b c", "a b", "Ġ t", "h e", "Ġt he"});
    spec.types.assign(spec.tokens.size(), 1);
    spec.types.back() = 3;
    spec.pre = pre;
    const Tokenizer original = Tokenizer::from_spec(spec);
    const Tokenizer loaded = orvel_engine::tokenizer_from_json(original.to_json(), "round trip");
    ASSERT_EQ(loaded.size(), original.size());
    for (std::uint32_t id = 0; id < original.size(); ++id) {
      EXPECT_EQ(loaded.text_of(id), original.text_of(id));
      EXPECT_EQ(loaded.is_special(id), original.is_special(id)) << id;
    }
    // The spec never sets the flag itself; writing the llama-bpe pipeline out and loading it again
    // turns it on, and smollm leaves it off.
    EXPECT_EQ(loaded.spec().ignore_merges, pre == "llama-bpe");
    // The texts touch what a round trip could lose: merges, runs of digits, an upper-case
    // contraction, line ends, text that looks like a special token, and bytes that are not UTF-8.
    for (const std::string text : {"the abc 12345 don'T\r\n  x", "<|im_start|>user", "\xff\xfe"}) {
      EXPECT_EQ(loaded.encode(text), original.encode(text)) << pre << " " << text;
    }
  }
}

// --- Agreement with the reference ----------------------------------------------------------------

std::string read_file(const std::filesystem::path& path) {
  // Opened in binary so that no platform rewrites line ends before the contents are parsed.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class TokenizerReference : public testing::Test {
 protected:
  // The reference is made once for all the cases: the script reads the model file and runs
  // `tokenizers` over the whole corpus three times.
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time from writing into each other's
    // directory.
    directory_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                           ("engine_tokenizer_reference_" + std::to_string(::getpid())));
    std::filesystem::create_directories(*directory_);
    const std::string script = std::string(ORVEL_SOURCE_DIR) + "/tests/cpp/engine_fixtures/tokenizer_reference.py";
    const std::string command = "python3 '" + script + "' --out '" + directory_->string() + "'";
    // The result is only stored here. SetUp checks it, so a missing Python package is reported as
    // a failure of each test with the hint beside it.
    status_ = std::system(command.c_str());
    if (status_ == 0) corpus_ = new Json(Json::parse(read_file(*directory_ / "corpus.json")));
  }
  static void TearDownTestSuite() {
    // The directory is removed before its path is deleted. After a failed script corpus_ is still
    // null, which delete accepts.
    std::filesystem::remove_all(*directory_);
    delete directory_;
    delete corpus_;
  }

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test reaches corpus_ while
    // it is null.
    ASSERT_EQ(status_, 0) << "the reference script failed (it needs python3, the tokenizers and gguf packages and "
                             "the SmolLM2 model file; its message is above)";
  }

  static Tokenizer from_gguf(const std::string& pre) {
    const Json vocabulary = Json::parse(read_file(*directory_ / "gguf_vocab.json"));
    TokenizerSpec spec;
    spec.tokens = vocabulary["tokens"].get<std::vector<std::string>>();
    spec.merges = vocabulary["merges"].get<std::vector<std::string>>();
    spec.types = vocabulary["types"].get<std::vector<std::int32_t>>();
    // An empty argument keeps the pipeline named in the model file. Any other name puts a
    // different pipeline in front of the same tokens and merges.
    spec.pre = pre.empty() ? vocabulary["pre"].get<std::string>() : pre;
    return Tokenizer::from_spec(std::move(spec));
  }

  static Tokenizer from_json(const std::string& file) {
    return orvel_engine::tokenizer_from_json(read_file(*directory_ / file), file);
  }

  // Every corpus text gives the reference ids; the first mismatches are shown.
  static void expect_reference_ids(const Tokenizer& tokenizer, const std::string& pipeline, const std::string& source) {
    const Json& texts = (*corpus_)["texts"];
    const Json& reference = (*corpus_)["ids"][pipeline];
    // Guards against passing for the wrong reason: with an empty or cut-down corpus the loop below
    // would find no mismatch.
    ASSERT_GE(texts.size(), 10000u);
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const std::string text = texts[i].get<std::string>();
      const auto ids = tokenizer.encode(text);
      const auto expected = reference[i].get<std::vector<std::uint32_t>>();
      if (ids == expected) continue;
      // All mismatches are counted but just the first five are printed, since one wrong rule can
      // affect thousands of texts.
      if (++mismatches <= 5) {
        ADD_FAILURE() << source << ", " << pipeline << ": text " << i << " " << Json(text).dump() << "\n  got      "
                      << testing::PrintToString(ids) << "\n  expected " << testing::PrintToString(expected);
      }
    }
    EXPECT_EQ(mismatches, 0u) << source << ", " << pipeline << ": texts whose ids differ";
  }

  static std::filesystem::path* directory_;
  static Json* corpus_;
  static int status_;
};

std::filesystem::path* TokenizerReference::directory_ = nullptr;
Json* TokenizerReference::corpus_ = nullptr;
// Starts at a value other than 0, so the tests fail in SetUp unless the script has really run and
// succeeded.
int TokenizerReference::status_ = -1;

TEST_F(TokenizerReference, SmolLM2FromTheModelFileAndFromTokenizerJson) {
  const Tokenizer gguf = from_gguf("");
  EXPECT_EQ(gguf.warning(), "");
  EXPECT_EQ(gguf.size(), 49152u);
  EXPECT_EQ(gguf.find("<|im_start|>"), 1u);
  EXPECT_TRUE(gguf.is_special(1));
  // Both sources are held against the same reference ids, which also shows that the two loaders
  // agree with each other.
  expect_reference_ids(gguf, "smollm", "gguf_vocab.json");
  expect_reference_ids(from_json("tokenizer.json"), "smollm", "tokenizer.json");
}

TEST_F(TokenizerReference, Llama3AndQwen2PipelinesOnTheSameVocabulary) {
  for (const std::string pre : {"llama-bpe", "qwen2"}) {
    expect_reference_ids(from_gguf(pre), pre, "gguf_vocab.json");
    expect_reference_ids(from_json("tokenizer_" + pre + ".json"), pre, "tokenizer_" + pre + ".json");
  }
}

TEST_F(TokenizerReference, DecodeGivesBackEveryText) {
  const Tokenizer gguf = from_gguf("");
  // SmolLM2 has no token for some bytes (0x04, 0xF1, ...); like `tokenizers`, encoding drops them.
  std::string missing;
  for (int byte = 0; byte < 256; ++byte) {
    // Collects the bytes that have no token of their own in this vocabulary. The number is pinned
    // below, so a spelling error that made more bytes look missing would not go unnoticed.
    if (!gguf.find(spelled(std::string(1, static_cast<char>(byte))))) missing += static_cast<char>(byte);
  }
  EXPECT_EQ(missing.size(), 21u);
  for (const Json& text : (*corpus_)["texts"]) {
    std::string expected = text.get<std::string>();
    // The expected text is the original without those bytes. They are removed byte by byte,
    // because encoding drops a single byte of a character and keeps the rest.
    expected.erase(std::remove_if(expected.begin(), expected.end(),
                                  [&](char c) { return missing.find(c) != std::string::npos; }),
                   expected.end());
    const auto ids = gguf.encode(text.get<std::string>());
    ASSERT_EQ(decode(gguf, ids), expected);
  }
}

TEST_F(TokenizerReference, ThreadsShareOneTokenizer) {
  const Tokenizer gguf = from_gguf("");
  const Json& texts = (*corpus_)["texts"];
  std::vector<std::vector<std::uint32_t>> alone;
  // The ids are worked out on one thread first and serve as the expected result for the threads
  // below.
  for (const Json& text : texts) alone.push_back(gguf.encode(text.get<std::string>()));
  // One counter per thread: each thread writes its own element only, so no lock or atomic is
  // needed.
  std::vector<std::size_t> differing(4, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < differing.size(); ++t) {
    // t is captured by value because the loop variable changes while the threads run. The
    // tokenizer, the texts and the expected ids are shared by reference and only read.
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < texts.size(); ++i) {
        if (gguf.encode(texts[i].get<std::string>()) != alone[i]) ++differing[t];
      }
    });
  }
  // The joins must come before the comparison below: they make the counters readable without a
  // race and keep the captured locals alive until the threads are done.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(differing, std::vector<std::size_t>(differing.size(), 0));
}

}  // namespace
