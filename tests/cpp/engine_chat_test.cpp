// Chat formats read off templates: which form is recognised, and the marker tokens each lays out.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/engine/chat.hpp"
#include "service/engine/tokenizer.hpp"

namespace orvel_engine {
namespace {

// A byte-level vocabulary with the special tokens of both forms after the 256 bytes.
std::shared_ptr<const Tokenizer> tokenizer_with(const std::vector<std::string>& specials) {
  // Tokens go in by push order, so byte b sits at index b and the first special at index 256.
  TokenizerSpec spec;
  // The byte-to-character map of byte-level BPE: printable bytes stand for themselves, the others
  // for the code points from U+0100 up, in byte order.
  int next = 0;
  for (int byte = 0; byte < 256; ++byte) {
    const bool printable = (byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || byte >= 174;
    const unsigned code = printable ? unsigned(byte) : 256u + unsigned(next++);
    std::string text;
    // Two UTF-8 bytes are enough, since the highest code is 256 + 67 = 323. U+0120 is written as
    // C4 A0.
    if (code < 0x80) {
      text = char(code);
    } else {
      text += char(0xC0 | (code >> 6));
      text += char(0x80 | (code & 0x3F));
    }
    spec.tokens.push_back(text);
    spec.types.push_back(1);
  }
  for (const auto& special : specials) {
    spec.tokens.push_back(special);
    spec.types.push_back(3);
  }
  spec.pre = "gpt2";
  return std::make_shared<Tokenizer>(Tokenizer::from_spec(spec));
}

// Turns ids back into text, so that the expectations below read as marker strings and do not
// depend on token numbers.
std::string text(const Tokenizer& tokenizer, const std::vector<std::uint32_t>& ids) {
  return tokenizer.decode(ids.data(), ids.size());
}

TEST(ChatFormat, RecognisesChatMLAndItsDefaultSystemTurn) {
  auto tokenizer = tokenizer_with({"<|endoftext|>", "<|im_start|>", "<|im_end|>"});
  const std::string smollm2 =
      "{% for message in messages %}{% if loop.first and messages[0]['role'] != 'system' %}"
      "{{ '<|im_start|>system\nYou are helpful<|im_end|>\n' }}{% endif %}"
      "{{'<|im_start|>' + message['role'] + '\n' + message['content'] + '<|im_end|>' + '\n'}}{% endfor %}";
  ChatFormat format = ChatFormat::from_template(smollm2, tokenizer);
  EXPECT_TRUE(format.recognised());
  EXPECT_EQ(format.style(), ChatStyle::chatml);
  // The default system turn is what the template itself writes between the system header's newline
  // and `<|im_end|>` when the first message has another role.
  EXPECT_EQ(format.default_system(), std::optional<std::string>("You are helpful"));
  EXPECT_TRUE(format.begin().empty());
  EXPECT_EQ(text(*tokenizer, format.open("user")), "<|im_start|>user\n");
  EXPECT_EQ(text(*tokenizer, {format.end_of_turn()}), "<|im_end|>");
  // The newline after `<|im_end|>` is kept apart from the end token, so a caller can add it once
  // the turn has been closed.
  EXPECT_EQ(text(*tokenizer, format.after_turn()), "\n");
  // Decoding the list also pins its order: the end of the turn first, then the end of the text.
  EXPECT_EQ(text(*tokenizer, format.stop_tokens()), "<|im_end|><|endoftext|>");
}

TEST(ChatFormat, RecognisesTheLlama3HeaderForm) {
  auto tokenizer = tokenizer_with(
      {"<|begin_of_text|>", "<|end_of_text|>", "<|start_header_id|>", "<|end_header_id|>", "<|eot_id|>"});
  const std::string llama3 =
      "{{ bos_token }}{% for message in messages %}{{ '<|start_header_id|>' + message['role'] + "
      "'<|end_header_id|>\n\n' + message['content'] | trim + '<|eot_id|>' }}{% endfor %}";
  ChatFormat format = ChatFormat::from_template(llama3, tokenizer);
  EXPECT_TRUE(format.recognised());
  EXPECT_EQ(format.style(), ChatStyle::llama3);
  // This template starts with `bos_token`, so the conversation has an opening token, where the
  // ChatML template above has none.
  EXPECT_EQ(text(*tokenizer, format.begin()), "<|begin_of_text|>");
  EXPECT_EQ(text(*tokenizer, format.open("assistant")), "<|start_header_id|>assistant<|end_header_id|>\n\n");
  EXPECT_EQ(text(*tokenizer, {format.end_of_turn()}), "<|eot_id|>");
  // Nothing follows `<|eot_id|>` in the template, and the two newlines belong to the header that
  // opens a turn.
  EXPECT_TRUE(format.after_turn().empty());
  EXPECT_EQ(text(*tokenizer, format.stop_tokens()), "<|eot_id|><|end_of_text|>");
  EXPECT_FALSE(format.default_system());
}

TEST(ChatFormat, AnyOtherTemplateIsServedAsChatMLButSaysSo) {
  // The ChatML markers are in the vocabulary because the fallback needs them, even when the
  // template mentions none of them.
  auto tokenizer = tokenizer_with({"<|endoftext|>", "<|im_start|>", "<|im_end|>"});
  for (const std::string& other : {std::string(), std::string("[INST] {{ messages }} [/INST]")}) {
    ChatFormat format = ChatFormat::from_template(other, tokenizer);
    EXPECT_FALSE(format.recognised()) << other;
    EXPECT_EQ(format.style(), ChatStyle::chatml);
  }
}

TEST(ChatFormat, RefusesATokenizerWithoutTheMarkers) {
  auto bare = tokenizer_with({"<|endoftext|>"});
  // An empty template falls back to ChatML and the second one names a header marker. This
  // vocabulary has the tokens of neither form, so both must throw and not return a format without
  // markers.
  EXPECT_THROW(ChatFormat::from_template("", bare), std::invalid_argument);
  EXPECT_THROW(ChatFormat::from_template("<|start_header_id|>", bare), std::invalid_argument);
}

}  // namespace
}  // namespace orvel_engine
