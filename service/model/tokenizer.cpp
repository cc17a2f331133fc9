/*
 * Turns text, images and chat turns into token ids with matching weights, and turns ids back into
 * text. tokenize_turn() encodes the fragments of one turn with patch positions relative to that
 * turn. serialize() and chat_prompt() then join turns into a thread through append_turn(), which
 * checks each turn, adds the role and end tokens and shifts the patch positions. Tokens and
 * weights grow in lockstep, so the two lists of a thread have equal length.
 */
#include "service/model/tokenizer.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "service/model/utf8.hpp"
#include "service/model/weights.hpp"

namespace orvel_local::model {

std::vector<std::uint32_t> tokenize(std::string_view text) {
  std::vector<std::uint32_t> tokens;
  tokens.reserve(text.size());
  // The cast keeps ids in 0 to 255 where char is signed; the two UTF-8 bytes of "é" become 195 and
  // 169.
  for (char c : text) tokens.push_back(static_cast<unsigned char>(c));
  return tokens;
}

std::string detokenize(std::span<const std::uint32_t> tokens) {
  check_tokens(tokens);
  std::string bytes;
  bytes.reserve(tokens.size());
  std::size_t patch_run = 0;
  for (std::uint32_t token : tokens) {
    if (token == token_image_patch) {
      // Emits the image text once per patches_per_image consecutive patches, so two adjacent
      // images show up twice.
      if (patch_run % patches_per_image == 0) bytes += image_text;
      ++patch_run;
      continue;
    }
    // Any other token ends the run, including special tokens that add no text themselves.
    patch_run = 0;
    if (token < byte_tokens) bytes.push_back(static_cast<char>(token));
  }
  // Done on the joined bytes, because one character can span several tokens.
  return sanitize_utf8(bytes);
}

void check_tokens(std::span<const std::uint32_t> tokens) {
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i] >= vocab_size)
      throw std::invalid_argument("token " + std::to_string(tokens[i]) + " at position " + std::to_string(i) +
                                  " is outside the vocabulary of " + std::to_string(vocab_size) + " tokens");
  }
}

// The match is exact and case-sensitive. Other roles are spelled out: "bot" becomes
// token_other_role, 98, 111, 116 and 58, the colon marking where the name ends.
std::vector<std::uint32_t> role_tokens(std::string_view role) {
  if (role == "system") return {token_system};
  if (role == "user") return {token_user};
  if (role == "assistant") return {token_assistant};
  if (role == "tool") return {token_tool};
  std::vector<std::uint32_t> tokens{token_other_role};
  for (std::uint32_t token : tokenize(role)) tokens.push_back(token);
  tokens.push_back(':');
  return tokens;
}

// Reduces a picture to the mean colour of each cell of a grid two cells wide. Without a usable
// picture the patches stay zero, but their number is the same, so an image takes a fixed number of
// tokens.
std::vector<std::vector<float>> image_patches(const fenmoor::Image& image) {
  std::vector<std::vector<float>> patches(patches_per_image, std::vector<float>(patch_dim, 0.0f));
  const fenmoor::Picture* picture = image.picture();
  if (picture == nullptr || picture->width == 0 || picture->height == 0) return patches;
  const std::size_t w = picture->width, h = picture->height, channels = picture->channels;
  // Cell bounds along one axis; a side of one pixel gives both cells that pixel.
  auto bounds = [](std::size_t cell, std::size_t size) {
    // A side of 5 splits into [0, 2) and [2, 5). For a side of 1, the min and the max below keep
    // both cells at [0, 1), so no cell is empty.
    std::size_t begin = std::min(cell * size / 2, size - 1);
    return std::pair{begin, std::max(begin + 1, (cell + 1) * size / 2)};
  };
  for (std::size_t cell = 0; cell < patches_per_image; ++cell) {
    auto [x0, x1] = bounds(cell % 2, w);
    auto [y0, y1] = bounds(cell / 2, h);
    std::array<double, patch_dim> sum{};
    for (std::size_t y = y0; y < y1; ++y) {
      for (std::size_t x = x0; x < x1; ++x) {
        // Pixels are read row by row with interleaved channels and no padding, so the buffer must
        // hold w * h * channels bytes.
        const std::uint8_t* pixel = picture->pixels.data() + (y * w + x) * channels;
        // Channels the picture lacks count as 255, and those beyond patch_dim are ignored.
        for (std::size_t c = 0; c < patch_dim; ++c) sum[c] += c < channels ? pixel[c] : 255;
      }
    }
    // Holds the pixel count times 255, which scales the mean to 0..1: values 255 and 0 over two
    // pixels give 255 / 510 = 0.5.
    const double count = static_cast<double>((x1 - x0) * (y1 - y0)) * 255.0;
    for (std::size_t c = 0; c < patch_dim; ++c) patches[cell][c] = static_cast<float>(sum[c] / count);
  }
  return patches;
}

fenmoor::TokenizedTurn tokenize_turn(const fenmoor::Turn& turn) {
  fenmoor::TokenizedTurn out;
  out.role = turn.role;
  for (const auto& fragment : turn.content) {
    if (const auto* text = std::get_if<std::string>(&fragment)) {
      for (std::uint32_t token : tokenize(*text)) out.content.push_back(token);
      continue;
    }
    for (auto& patch : image_patches(std::get<fenmoor::Image>(fragment))) {
      // Recorded before the push, so the index is that of the patch token itself.
      out.patch_indices.push_back(static_cast<std::uint32_t>(out.content.size()));
      out.content.push_back(token_image_patch);
      out.patches.push_back(std::move(patch));
    }
  }
  return out;
}

void check_turn(const fenmoor::TokenizedTurn& turn) {
  check_tokens(turn.content);
  if (turn.patch_indices.size() != turn.patches.size())
    throw std::invalid_argument("a " + turn.role + " turn has " + std::to_string(turn.patch_indices.size()) +
                                " patch indices but " + std::to_string(turn.patches.size()) + " patches");
  for (std::uint32_t index : turn.patch_indices) {
    // The range test must come first, since it guards the lookup after it.
    if (index >= turn.content.size() || turn.content[index] != token_image_patch)
      throw std::invalid_argument("patch index " + std::to_string(index) + " of a " + turn.role +
                                  " turn is not an image patch token");
  }
}

namespace {

void append_turn(fenmoor::SerializedThread& thread, const fenmoor::TokenizedTurn& turn, fenmoor::TurnWeight weight) {
  check_turn(turn);
  for (std::uint32_t token : role_tokens(turn.role)) {
    thread.tokens.push_back(token);
    thread.weights.push_back(0.0f);
  }
  // Taken after the role tokens, because the patch indices of a turn count from its content.
  const auto content_start = static_cast<std::uint32_t>(thread.tokens.size());
  const float weighted = static_cast<float>(turn.content.size() + 1);
  // For three content tokens and mult 2, PerToken gives 2 to all three and the end token,
  // Normalized gives each of the four 0.5 so that they sum to mult, and any other flavor puts 2 on
  // the end token alone.
  float content_weight = 0.0f, end_weight = weight.mult;
  if (weight.flavor == fenmoor::TurnWeightEnum::PerToken) content_weight = weight.mult;
  if (weight.flavor == fenmoor::TurnWeightEnum::Normalized) content_weight = end_weight = weight.mult / weighted;
  for (std::uint32_t token : turn.content) {
    thread.tokens.push_back(token);
    thread.weights.push_back(content_weight);
  }
  thread.tokens.push_back(token_end_of_turn);
  thread.weights.push_back(end_weight);
  for (std::size_t i = 0; i < turn.patch_indices.size(); ++i) {
    thread.patch_indices.push_back(content_start + turn.patch_indices[i]);
    thread.patches.push_back(turn.patches[i]);
  }
}

}  // namespace

fenmoor::SerializedThread serialize(std::span<const WeightedTurn> turns) {
  fenmoor::SerializedThread thread;
  thread.tokens.push_back(token_begin);
  thread.weights.push_back(0.0f);
  for (const auto& [turn, weight] : turns) append_turn(thread, turn, weight);
  return thread;
}

fenmoor::SerializedThread chat_prompt(std::span<const fenmoor::TokenizedTurn> turns) {
  fenmoor::SerializedThread thread;
  thread.tokens.push_back(token_begin);
  thread.weights.push_back(0.0f);
  for (const auto& turn : turns) append_turn(thread, turn, {});
  // Opens an assistant turn without closing it, so sample(), which starts from the last prompt
  // token, continues with the reply.
  thread.tokens.push_back(token_assistant);
  thread.weights.push_back(0.0f);
  return thread;
}

std::vector<float> char_to_token_rewards(std::string_view text, std::span<const float> char_rewards) {
  std::vector<float> rewards(text.size(), 0.0f);
  std::size_t characters = 0;
  for (std::size_t pos = 0; pos < text.size(); ++characters) {
    std::size_t length = utf8_step(text, pos).length;
    // A character's reward goes on its last byte and its other bytes keep 0: "aé" with rewards {1,
    // 2} gives {1, 0, 2}. The bound check lets the loop count on past a short list, so the error
    // below can report the full number of characters.
    if (characters < char_rewards.size()) rewards[pos + length - 1] = char_rewards[characters];
    pos += length;
  }
  if (characters != char_rewards.size())
    throw std::invalid_argument("the text has " + std::to_string(characters) + " characters but " +
                                std::to_string(char_rewards.size()) + " rewards were given");
  return rewards;
}

}  // namespace orvel_local::model
