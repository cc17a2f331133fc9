// Recognising a chat template's form and building its marker tokens.
#include "service/engine/chat.hpp"

#include <stdexcept>

namespace orvel_engine {

namespace {

// Looks the marker up as a single vocabulary entry instead of encoding it, since encoding could
// split it into several ordinary tokens.
std::uint32_t marker(const Tokenizer& tokenizer, const std::string& text) {
  auto id = tokenizer.find(text);
  if (!id) throw std::invalid_argument("the tokenizer has no " + text + " token, which its chat format needs");
  return *id;
}

// The text between "<|im_start|>system\n" and "<|im_end|>" of a template that inserts a system
// turn when the first message is not one.
std::optional<std::string> inserted_system(const std::string& text) {
  // The match is literal, so a template that writes this test with other quotes or spacing yields
  // no default system prompt.
  if (text.find("messages[0]['role'] != 'system'") == std::string::npos) return std::nullopt;
  const std::string open = "<|im_start|>system\n";
  auto start = text.find(open);
  if (start == std::string::npos) return std::nullopt;
  start += open.size();
  auto end = text.find("<|im_end|>", start);
  if (end == std::string::npos) return std::nullopt;
  // An empty turn gives an empty string, which differs from nullopt.
  return text.substr(start, end - start);
}

}  // namespace

ChatFormat ChatFormat::from_template(const std::string& text, std::shared_ptr<const Tokenizer> shared) {
  // The reference stays valid after the move below, because format.tokenizer_ then owns the same
  // object.
  const Tokenizer& tokenizer = *shared;
  ChatFormat format;
  format.tokenizer_ = std::move(shared);
  // This form is tested first, so a template containing both markers is treated as Llama 3.
  const bool llama3 = text.find("<|start_header_id|>") != std::string::npos;
  if (llama3) {
    format.style_ = ChatStyle::llama3;
    format.recognised_ = true;
    format.begin_ = {marker(tokenizer, "<|begin_of_text|>")};
    format.header_start_ = {marker(tokenizer, "<|start_header_id|>")};
    format.header_end_ = {marker(tokenizer, "<|end_header_id|>")};
    // The blank line belongs to the header, so a turn's content starts right after these tokens.
    for (std::uint32_t token : tokenizer.encode("\n\n")) format.header_end_.push_back(token);
    format.end_of_turn_ = marker(tokenizer, "<|eot_id|>");
    format.stop_tokens_ = {format.end_of_turn_};
    // This token is optional: a tokenizer without it still works, with only the end of turn as a
    // stop.
    if (auto end = tokenizer.find("<|end_of_text|>")) format.stop_tokens_.push_back(*end);
    return format;
  }
  // An unrecognised template goes on as ChatML, but the marker lookups below still throw if the
  // tokenizer lacks its tokens.
  format.recognised_ = text.find("<|im_start|>") != std::string::npos;
  format.header_start_ = {marker(tokenizer, "<|im_start|>")};
  format.end_of_turn_ = marker(tokenizer, "<|im_end|>");
  format.after_turn_ = tokenizer.encode("\n");
  format.stop_tokens_ = {format.end_of_turn_};
  if (auto end = tokenizer.find("<|endoftext|>")) format.stop_tokens_.push_back(*end);
  format.default_system_ = inserted_system(text);
  return format;
}

// For "user", ChatML gives <|im_start|> and the tokens of "user\n"; Llama 3 gives
// <|start_header_id|>, the tokens of "user", <|end_header_id|> and the blank line. The tokens from
// begin() are not included, so the caller adds them once per thread.
std::vector<std::uint32_t> ChatFormat::open(const std::string& role) const {
  std::vector<std::uint32_t> tokens = header_start_;
  // ChatML puts the newline after the role in the same piece of text; tokenize them together.
  const bool chatml = style_ == ChatStyle::chatml;
  for (std::uint32_t token : tokenizer_->encode(chatml ? role + "\n" : role)) tokens.push_back(token);
  if (!chatml) tokens.insert(tokens.end(), header_end_.begin(), header_end_.end());
  return tokens;
}

}  // namespace orvel_engine
