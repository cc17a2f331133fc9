// Throughput of the compact codec on the two largest messages a session carries: a training
// request of a million tokens with a million loss targets, and an answer of a million floats.
//
// Every figure is set against a baseline measured in the same run: a plain memcpy of the same
// number of bytes, and for the token ids a plain scalar varint loop over the same bytes. Each
// figure is the best of several repetitions. The program prints; it asserts nothing about time.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "fenmoor/protocol.hpp"
#include "quillet/compact.hpp"

namespace {

constexpr std::size_t token_count = 1'000'000;
constexpr std::size_t float_count = 1'000'000;
constexpr std::uint32_t largest_token = 150'000;
constexpr int repetitions = 20;

// Makes the optimiser assume the bytes behind `p` are read, so the work that made them stays.
void keep(const void* p) { asm volatile("" : : "g"(p) : "memory"); }

template <class Work>
double seconds(Work&& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return took.count();
}

// The best time of each piece of work over the repetitions. The pieces take turns within each
// repetition, so that a codec and its baseline see the same machine.
template <class... Work>
std::array<double, sizeof...(Work)> best_seconds(Work&&... work) {
  std::array<double, sizeof...(Work)> best;
  best.fill(1e30);
  for (int i = 0; i < repetitions; ++i) {
    std::size_t k = 0;
    ((best[k] = std::min(best[k], seconds(work)), ++k), ...);
  }
  return best;
}

// Copies between two buffers of the given size, made once.
class Memcpy {
 public:
  explicit Memcpy(std::size_t bytes) : from_(bytes, 0x5A), to_(bytes) {}
  void operator()() {
    std::memcpy(to_.data(), from_.data(), from_.size());
    keep(to_.data());
  }

 private:
  std::vector<std::uint8_t> from_, to_;
};

// ---- inputs ------------------------------------------------------------------------------

std::vector<std::uint32_t> realistic_tokens() {
  std::mt19937 random(20240611);
  std::uniform_int_distribution<std::uint32_t> id(0, largest_token);
  std::vector<std::uint32_t> tokens(token_count);
  for (auto& t : tokens) t = id(random);
  return tokens;
}

std::vector<float> realistic_floats() {
  std::mt19937 random(7);
  std::normal_distribution<float> value(0.0f, 2.0f);
  std::vector<float> floats(float_count);
  for (auto& f : floats) f = value(random);
  return floats;
}

fenmoor::ClientMessage training_request() {
  fenmoor::TrainRequest train;
  train.model_tag = "policy";
  train.tokens = realistic_tokens();
  train.loss_target = realistic_floats();
  train.loss_qualifier = "cross_entropy";
  train.cum_lens = {static_cast<std::uint32_t>(token_count)};
  return fenmoor::ClientMessage::request(41, fenmoor::Request(std::move(train)));
}

fenmoor::ServerMessage float_answer() {
  fenmoor::Response floats(std::in_place_index<1>, realistic_floats());
  return fenmoor::ServerMessage::response(41, fenmoor::ResponseResult::ok(std::move(floats)));
}

// ---- the scalar baseline -------------------------------------------------------------------

// The textbook loop: one byte at a time, no bounds checks, into a buffer sized beforehand.
const std::uint8_t* scalar_varints(const std::uint8_t* p, std::uint32_t* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t value = 0;
    unsigned shift = 0;
    std::uint8_t b;
    do {
      b = *p++;
      value |= static_cast<std::uint32_t>(b & 0x7F) << shift;
      shift += 7;
    } while (b & 0x80);
    out[i] = value;
  }
  return p;
}

// ---- measuring ---------------------------------------------------------------------------

[[noreturn]] void die(const char* why) {
  std::fprintf(stderr, "codec_bench: %s\n", why);
  std::exit(1);
}

struct Figures {
  std::size_t bytes = 0;
  double encode = 0;  // best times, in seconds
  double decode = 0;
  double copy = 0;  // a memcpy of `bytes`
};

template <class Message, class Decode>
Figures measure_message(const Message& message, Decode decode) {
  auto once = fenmoor::encode(message, fenmoor::ContentType::Compact);
  if (!once) die("encoding failed");
  std::vector<std::uint8_t> bytes = std::move(*once);
  auto back = decode(bytes, fenmoor::ContentType::Compact);
  if (!back || !(*back == message)) die("the decoded message differs from the original");

  Memcpy copy(bytes.size());
  auto encode = [&] {
    auto out = fenmoor::encode(message, fenmoor::ContentType::Compact);
    keep(out->data());
  };
  auto read = [&] {
    auto out = decode(bytes, fenmoor::ContentType::Compact);
    keep(&*out);
  };
  auto [encoding, decoding, copying] = best_seconds(encode, read, copy);
  return Figures{bytes.size(), encoding, decoding, copying};
}

struct TokenFigures {
  Figures codec;
  double scalar = 0;  // seconds for the scalar loop over the same bytes
};

TokenFigures measure_tokens(const std::vector<std::uint32_t>& tokens) {
  std::vector<std::uint8_t> bytes = quillet::compact::to_bytes(tokens);
  auto read = [&] { return quillet::compact::from_bytes<std::vector<std::uint32_t>>(bytes); };
  if (read() != tokens) die("the decoded tokens differ from the original");

  // The scalar loop starts after the element count, as the codec's inner loop does.
  std::uint8_t count[10];
  const std::uint8_t* first = bytes.data() + quillet::compact::Writer::put_varint(count, tokens.size());
  std::vector<std::uint32_t> scratch(tokens.size());
  if (scalar_varints(first, scratch.data(), tokens.size()) != bytes.data() + bytes.size() || scratch != tokens)
    die("the scalar loop disagrees with the codec");

  Memcpy copy(bytes.size());
  auto encode = [&] {
    auto out = quillet::compact::to_bytes(tokens);
    keep(out.data());
  };
  auto decode = [&] {
    auto out = read();
    keep(out.data());
  };
  auto scalar = [&] {
    scalar_varints(first, scratch.data(), tokens.size());
    keep(scratch.data());
  };
  auto [encoding, decoding, scalar_decoding, copying] = best_seconds(encode, decode, scalar, copy);
  return TokenFigures{{bytes.size(), encoding, decoding, copying}, scalar_decoding};
}

// ---- report ------------------------------------------------------------------------------

double megabytes_per_second(std::size_t bytes, double seconds) { return bytes / seconds / 1e6; }

void print_row(const char* name, const Figures& f) {
  std::printf("%-28s %9zu  %9.0f %7.2fx  %9.0f %7.2fx  %9.0f\n", name, f.bytes, megabytes_per_second(f.bytes, f.encode),
              f.encode / f.copy, megabytes_per_second(f.bytes, f.decode), f.decode / f.copy,
              megabytes_per_second(f.bytes, f.copy));
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace

int main() {
  fenmoor::ClientMessage request = training_request();
  fenmoor::ServerMessage answer = float_answer();
  const auto& tokens = std::get<fenmoor::TrainRequest>(std::get<0>(request).body).tokens;

  Figures client = measure_message(request, fenmoor::decode_client_message);
  Figures server = measure_message(answer, fenmoor::decode_server_message);
  TokenFigures ids = measure_tokens(tokens);

  std::printf("compact codec, best of %d runs; ratios are codec time / memcpy time of the same bytes\n\n",
              repetitions);
  std::printf("%-28s %9s  %9s %8s  %9s %8s  %9s\n", "payload", "bytes", "enc MB/s", "x memcpy", "dec MB/s",
              "x memcpy", "memcpy MB/s");
  print_row("ClientMessage TrainRequest", client);
  print_row("ServerMessage FloatArray", server);
  print_row("token ids alone", ids.codec);

  double codec_rate = token_count / ids.codec.decode / 1e6;
  double scalar_rate = token_count / ids.scalar / 1e6;
  double encode_rate = token_count / ids.codec.encode / 1e6;
  std::printf("\ntoken varints: decode %.0f M tokens/s, encode %.0f M tokens/s; plain scalar loop %.0f M tokens/s\n",
              codec_rate, encode_rate, scalar_rate);

  double float_worst = std::max(server.encode, server.decode) / server.copy;
  std::printf("\ngoals:\n");
  std::printf("  float list within 2x of memcpy (aim 1.2x): worst %.2fx  %s\n", float_worst,
              verdict(float_worst <= 2.0));
  std::printf("  token decode >= 400 M tokens/s: %.0f  %s\n", codec_rate, verdict(codec_rate >= 400));
  std::printf("  token decode >= plain scalar loop: %.2fx its speed  %s\n", codec_rate / scalar_rate,
              verdict(codec_rate >= scalar_rate));
  return 0;
}
