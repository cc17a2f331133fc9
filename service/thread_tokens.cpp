/*
 * Turns text, images and chat turns into the token sequences a model takes, and maps per-character
 * rewards and assistant turns back onto tokens. A turn is first tokenized, with images as
 * placeholder tokens plus patches, and then appended to a thread between the chat format's own
 * tokens. Serializing a weighted conversation and building a prompt share that path, so both check
 * the turns and lay them out alike. In a thread, tokens and weights run in parallel, and patch
 * indices count from the thread's start, not the turn's.
 */
#include "service/thread_tokens.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "service/utf8.hpp"

namespace orvel_local {

std::vector<std::uint32_t> tokenize(const ServedModel& model, std::string_view text) {
  return model.loaded.tokenizer->encode(text);
}

// Ids run from 0 to vocab_size - 1; the first one outside is reported with its position.
void check_tokens(const ServedModel& model, std::span<const std::uint32_t> tokens) {
  const std::uint32_t vocabulary = model.loaded.config.vocab_size;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i] >= vocabulary)
      throw std::invalid_argument("token " + std::to_string(tokens[i]) + " at position " + std::to_string(i) +
                                  " is outside the vocabulary of " + std::to_string(vocabulary) + " tokens");
  }
}

// Ids are checked before the tokenizer sees them. The tokens may begin or end inside a multi-byte
// character, so the decoded bytes are cleaned up before they are used as text.
std::string detokenize(const ServedModel& model, std::span<const std::uint32_t> tokens) {
  check_tokens(model, tokens);
  return sanitize_utf8(model.loaded.tokenizer->decode(tokens.data(), tokens.size()));
}

std::uint32_t image_token(const ServedModel& model) { return model.loaded.tokenizer->find("<|endoftext|>").value_or(0); }

// Averages the picture over a grid two cells wide, one patch per cell, row by row. Without a
// picture, or with an empty one, the patches stay zero but their number is the same, so an image
// takes equally many tokens either way.
std::vector<std::vector<float>> image_patches(const fenmoor::Image& image) {
  std::vector<std::vector<float>> patches(patches_per_image, std::vector<float>(patch_dim, 0.0f));
  const fenmoor::Picture* picture = image.picture();
  if (picture == nullptr || picture->width == 0 || picture->height == 0) return patches;
  const std::size_t w = picture->width, h = picture->height, channels = picture->channels;
  // Cell bounds along one axis; a side of one pixel gives both cells that pixel.
  auto bounds = [](std::size_t cell, std::size_t size) {
    // With 5 pixels the cells are [0, 2) and [2, 5). With 1 pixel both are [0, 1): the clamp on
    // begin and the minimum end keep a cell from being empty, which would divide by zero below.
    std::size_t begin = std::min(cell * size / 2, size - 1);
    return std::pair{begin, std::max(begin + 1, (cell + 1) * size / 2)};
  };
  for (std::size_t cell = 0; cell < patches_per_image; ++cell) {
    auto [x0, x1] = bounds(cell % 2, w);
    auto [y0, y1] = bounds(cell / 2, h);
    std::array<double, patch_dim> sum{};
    for (std::size_t y = y0; y < y1; ++y) {
      for (std::size_t x = x0; x < x1; ++x) {
        const std::uint8_t* pixel = picture->pixels.data() + (y * w + x) * channels;
        // A channel the picture lacks counts as 255, so it averages to 1.0.
        for (std::size_t c = 0; c < patch_dim; ++c) sum[c] += c < channels ? pixel[c] : 255;
      }
    }
    // Dividing by 255 as well as by the pixel count brings the averages into 0..1.
    const double count = static_cast<double>((x1 - x0) * (y1 - y0)) * 255.0;
    for (std::size_t c = 0; c < patch_dim; ++c) patches[cell][c] = static_cast<float>(sum[c] / count);
  }
  return patches;
}

fenmoor::TokenizedTurn tokenize_turn(const ServedModel& model, const fenmoor::Turn& turn) {
  fenmoor::TokenizedTurn out;
  out.role = turn.role;
  for (const auto& fragment : turn.content) {
    if (const auto* text = std::get_if<std::string>(&fragment)) {
      for (std::uint32_t token : tokenize(model, *text)) out.content.push_back(token);
      continue;
    }
    for (auto& patch : image_patches(std::get<fenmoor::Image>(fragment))) {
      // Taken before the placeholder is pushed, so the index is the placeholder's own position:
      // after two text tokens, an image's patches start at index 2.
      out.patch_indices.push_back(static_cast<std::uint32_t>(out.content.size()));
      out.content.push_back(image_token(model));
      out.patches.push_back(std::move(patch));
    }
  }
  return out;
}

namespace {

// Turns can also arrive already tokenized, so their patches are checked here: one index per patch,
// each pointing at a placeholder inside the content.
void check_turn(const ServedModel& model, const fenmoor::TokenizedTurn& turn) {
  check_tokens(model, turn.content);
  if (turn.patch_indices.size() != turn.patches.size())
    throw std::invalid_argument("a " + turn.role + " turn has " + std::to_string(turn.patch_indices.size()) +
                                " patch indices but " + std::to_string(turn.patches.size()) + " patches");
  for (std::uint32_t index : turn.patch_indices) {
    if (index >= turn.content.size() || turn.content[index] != image_token(model))
      throw std::invalid_argument("patch index " + std::to_string(index) + " of a " + turn.role +
                                  " turn is not an image patch token");
  }
}

void append(fenmoor::SerializedThread& thread, const std::vector<std::uint32_t>& tokens, float weight = 0.0f) {
  for (std::uint32_t token : tokens) {
    thread.tokens.push_back(token);
    thread.weights.push_back(weight);
  }
}

void append_turn(const ServedModel& model, fenmoor::SerializedThread& thread, const fenmoor::TokenizedTurn& turn,
                 fenmoor::TurnWeight weight) {
  check_turn(model, turn);
  append(thread, model.chat.open(turn.role));
  // Where the content begins in the thread; the turn's patch indices are shifted by this below.
  const auto content_start = static_cast<std::uint32_t>(thread.tokens.size());
  // The end-of-turn token is weighted along with the content, hence the 1.
  const float weighted = static_cast<float>(turn.content.size() + 1);
  float content_weight = 0.0f, end_weight = weight.mult;
  if (weight.flavor == fenmoor::TurnWeightEnum::PerToken) content_weight = weight.mult;
  // Spreads the multiplier over the turn: 3 content tokens and mult 2 give 2 / 4 = 0.5 to each of
  // the four weighted tokens. With neither flavor, content stays at 0 and the end token alone
  // carries mult. Opening and after-turn tokens weigh 0 in every case.
  if (weight.flavor == fenmoor::TurnWeightEnum::Normalized) content_weight = end_weight = weight.mult / weighted;
  append(thread, turn.content, content_weight);
  append(thread, {model.chat.end_of_turn()}, end_weight);
  append(thread, model.chat.after_turn());
  for (std::size_t i = 0; i < turn.patch_indices.size(); ++i) {
    thread.patch_indices.push_back(content_start + turn.patch_indices[i]);
    thread.patches.push_back(turn.patches[i]);
  }
}

// The format's opening tokens, and its inserted system turn when the thread starts otherwise.
fenmoor::SerializedThread thread_start(const ServedModel& model, const fenmoor::TokenizedTurn* first) {
  fenmoor::SerializedThread thread;
  append(thread, model.chat.begin());
  const auto& system = model.chat.default_system();
  if (system && (first == nullptr || first->role != "system"))
    append_turn(model, thread, fenmoor::TokenizedTurn{"system", tokenize(model, *system), {}, {}}, {});
  return thread;
}

}  // namespace

fenmoor::SerializedThread serialize(const ServedModel& model, std::span<const WeightedTurn> turns) {
  fenmoor::SerializedThread thread = thread_start(model, turns.empty() ? nullptr : &turns.front().first);
  for (const auto& [turn, weight] : turns) append_turn(model, thread, turn, weight);
  return thread;
}

fenmoor::SerializedThread chat_prompt(const ServedModel& model, std::span<const fenmoor::TokenizedTurn> turns) {
  fenmoor::SerializedThread thread = thread_start(model, turns.empty() ? nullptr : &turns.front());
  // The turns get the default weight, as a prompt is there to be continued; the assistant opening
  // added after them leaves the model at the start of its answer.
  for (const auto& turn : turns) append_turn(model, thread, turn, {});
  append(thread, model.chat.open("assistant"));
  return thread;
}

// Marks with 1 what follows each assistant opening, up to and including the end-of-turn token.
// With a three-token opening at 5 and the end token at 10, positions 8 to 10 are marked and the
// search resumes at 11. A turn without an end token is marked to the end of the sequence.
std::vector<float> assistant_tokens(const ServedModel& model, std::span<const std::uint32_t> tokens) {
  const std::vector<std::uint32_t> opening = model.chat.open("assistant");
  std::vector<float> mask(tokens.size(), 0.0f);
  for (std::size_t i = 0; i + opening.size() <= tokens.size();) {
    if (!std::equal(opening.begin(), opening.end(), tokens.begin() + i)) {
      ++i;
      continue;
    }
    std::size_t k = i + opening.size();
    for (; k < tokens.size(); ++k) {
      mask[k] = 1.0f;
      if (tokens[k] == model.chat.end_of_turn()) break;
    }
    i = k + 1;
  }
  return mask;
}

// Adds each character's reward to the token holding the character's last byte. If "é" is split
// over tokens 0 and 1, its reward goes to token 1; several characters in one token add up.
std::vector<float> char_to_token_rewards(const ServedModel& model, std::string_view text,
                                         std::span<const float> char_rewards) {
  const std::vector<std::uint32_t> tokens = tokenize(model, text);
  // The token that holds each byte of the text. A byte the vocabulary lacks is left out by the
  // tokenizer and belongs to no token: the tokens' bytes are matched against the text.
  constexpr std::uint32_t none = UINT32_MAX;
  std::vector<std::uint32_t> owner(text.size(), none);
  std::size_t at = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // Tokens are decoded one by one to get their raw bytes, which may be only part of a character.
    const std::string bytes = model.loaded.tokenizer->decode(&tokens[i], 1);
    while (at < text.size() && text.compare(at, bytes.size(), bytes) != 0) ++at;
    for (std::size_t b = 0; b < bytes.size() && at < text.size(); ++b) owner[at++] = static_cast<std::uint32_t>(i);
  }
  std::vector<float> rewards(tokens.size(), 0.0f);
  std::size_t characters = 0;
  for (std::size_t pos = 0; pos < text.size(); ++characters) {
    std::size_t length = utf8_step(text, pos).length;
    // The bound matters because a text longer than the rewards is still walked to its end, so that
    // the error below can give the full character count. A character whose last byte has no token
    // loses its reward.
    if (characters < char_rewards.size() && owner[pos + length - 1] != none)
      rewards[owner[pos + length - 1]] += char_rewards[characters];
    pos += length;
  }
  if (characters != char_rewards.size())
    throw std::invalid_argument("the text has " + std::to_string(characters) + " characters but " +
                                std::to_string(char_rewards.size()) + " rewards were given");
  return rewards;
}

}  // namespace orvel_local
