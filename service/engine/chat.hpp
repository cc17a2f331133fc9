// How a model lays out a conversation in tokens, read off its chat template. Two forms are
// recognised: ChatML ("<|im_start|>role\n ... <|im_end|>\n", SmolLM2 and Qwen) and the Llama 3
// header form ("<|start_header_id|>role<|end_header_id|>\n\n ... <|eot_id|>"). Any other
// template is served as ChatML; `recognised` then says so, for the caller to warn.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/engine/tokenizer.hpp"

namespace orvel_engine {

enum class ChatStyle { chatml, llama3 };

class ChatFormat {
 public:
  // Throws std::invalid_argument when the tokenizer lacks the form's marker tokens.
  static ChatFormat from_template(const std::string& template_text, std::shared_ptr<const Tokenizer> tokenizer);

  ChatStyle style() const { return style_; }
  bool recognised() const { return recognised_; }
  // Tokens that open every thread (Llama 3: <|begin_of_text|>; ChatML: none).
  const std::vector<std::uint32_t>& begin() const { return begin_; }
  // Tokens that open a turn of `role`, before its content.
  std::vector<std::uint32_t> open(const std::string& role) const;
  // The token that ends a turn's content (trained with the turn), and what follows it (not).
  std::uint32_t end_of_turn() const { return end_of_turn_; }
  const std::vector<std::uint32_t>& after_turn() const { return after_turn_; }
  // Tokens that end a generation.
  const std::vector<std::uint32_t>& stop_tokens() const { return stop_tokens_; }
  // The system prompt the template puts first when a thread does not start with one.
  const std::optional<std::string>& default_system() const { return default_system_; }

 private:
  ChatStyle style_ = ChatStyle::chatml;
  bool recognised_ = false;
  std::shared_ptr<const Tokenizer> tokenizer_;
  std::vector<std::uint32_t> begin_;
  std::vector<std::uint32_t> header_start_, header_end_;
  std::uint32_t end_of_turn_ = 0;
  std::vector<std::uint32_t> after_turn_;
  std::vector<std::uint32_t> stop_tokens_;
  std::optional<std::string> default_system_;
};

}  // namespace orvel_engine
