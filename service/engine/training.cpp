// Reading a train request's loss: every argument is checked and gathered at the positions the
// formula reads (engine/detail/losses.hpp), with the refusal texts the service answers. Also the
// JSON of a step's metrics. No torch here.
#include "service/engine/training.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "service/engine/detail/losses.hpp"

namespace orvel_engine {

namespace {

// A request this file refuses; read_loss prefixes the loss's name to the text.
struct Invalid {
  // The text starts with the argument or field at fault, since read_loss puts the loss's name in
  // front of it. The type does not derive from std::exception, so only read_loss's own catch turns
  // it into a std::invalid_argument, and fail has to be called from inside that try block.
  std::string text;
};

// Being noreturn lets callers use a checked pointer or iterator straight after the test, and lets
// scored_position end in a refusal without a return value.
[[noreturn]] void fail(std::string text) { throw Invalid{std::move(text)}; }

std::string in_quotes(std::string_view name) { return "\"" + std::string(name) + "\""; }

// Positions c_i .. c_{i+1}-1 of the request's tokens.
struct Sample {
  std::size_t begin;
  std::size_t end;
};

// These four texts go in parentheses after the needed length in a refusal, so the caller learns
// which indexing the list follows.
constexpr std::string_view shifted = "one per token after the first";
constexpr std::string_view per_token = "one per token";
constexpr std::string_view per_pair = "one per pair of samples";
constexpr std::string_view per_sample = "one per sample";

void check_list(const std::string& what, const std::vector<double>& values, std::size_t length,
                std::string_view length_meaning) {
  // Length is checked before content, so an entry's index is only reported for a list of the right
  // size.
  if (values.size() != length)
    fail(what + " has " + std::to_string(values.size()) + " values; it needs " + std::to_string(length) + " (" +
         std::string(length_meaning) + ")");
  for (std::size_t i = 0; i < values.size(); ++i)
    if (!std::isfinite(values[i])) fail(what + "[" + std::to_string(i) + "] is not finite");
}

// Finite weights, none negative.
std::vector<double> weights_of(const std::string& what, const std::vector<float>& list, std::size_t length,
                               std::string_view length_meaning) {
  std::vector<double> out(list.begin(), list.end());
  check_list(what, out, length, length_meaning);
  // This runs after check_list because a NaN compares false with 0 and would pass here. A negative
  // zero also passes, and counts as no weight in weighted.
  for (std::size_t i = 0; i < out.size(); ++i)
    if (out[i] < 0) fail(what + "[" + std::to_string(i) + "] is negative");
  return out;
}

// Typed access to the request's named arguments. It keeps a reference to the LossInput, which must
// outlive it; each getter checks presence, type, length and range, and throws Invalid at the first
// failure.
class Arguments {
 public:
  explicit Arguments(const LossInput& input) : input_(input) {}

  // A list of floats (Floats, or Ints) of exactly `length` finite values.
  std::vector<double> floats(std::string_view name, std::size_t length, std::string_view length_meaning) const {
    std::vector<double> out;
    std::visit(
        [&](const auto& arg) {
          using A = std::decay_t<decltype(arg)>;
          // The other two alternatives are both vectors, so one assign serves them; float and
          // 32-bit integer values each fit a double exactly.
          if constexpr (std::is_same_v<A, double>)
            fail("argument " + in_quotes(name) + " must be a list of floats");
          else
            out.assign(arg.begin(), arg.end());
        },
        find(name));
    check_list(in_quotes(name), out, length, length_meaning);
    return out;
  }

  // A list of integers (Ints only) of exactly `length` values.
  std::vector<std::uint32_t> ints(std::string_view name, std::size_t length, std::string_view length_meaning) const {
    // Nothing is converted here: a list sent as floats is refused even when its values are whole
    // numbers.
    const auto* list = std::get_if<std::vector<std::uint32_t>>(&find(name));
    if (!list) fail("argument " + in_quotes(name) + " must be a list of integers");
    if (list->size() != length)
      fail("argument " + in_quotes(name) + " has " + std::to_string(list->size()) + " values; it needs " +
           std::to_string(length) + " (" + std::string(length_meaning) + ")");
    return *list;
  }

  enum class Range { non_negative, positive };

  // One finite number (Float, or Int) in `range`.
  double scalar(std::string_view name, Range range) const {
    const auto* number = std::get_if<double>(&find(name));
    if (!number) fail("argument " + in_quotes(name) + " must be a single number");
    double value = *number;
    // Finiteness comes first because a NaN is neither below 0 nor equal to 0 and would pass both
    // later tests.
    if (!std::isfinite(value)) fail("argument " + in_quotes(name) + " is not finite");
    if (value < 0) fail("argument " + in_quotes(name) + " is negative");
    // Only `positive` refuses zero, so a clip_range of 0 is accepted while a beta of 0 is not.
    if (value == 0 && range == Range::positive) fail("argument " + in_quotes(name) + " must be above 0");
    return value;
  }

  // loss_target: `length` finite weights, none negative.
  std::vector<double> weights(std::size_t length, std::string_view length_meaning) const {
    return weights_of("loss_target", input_.loss_target, length, length_meaning);
  }

 private:
  // The reference points into the input's own map, so it is valid as long as the input is. The
  // map's transparent comparator allows the lookup by string_view without building a string.
  const LossArgument& find(std::string_view name) const {
    auto it = input_.arguments.find(name);
    if (it == input_.arguments.end()) fail("missing argument " + in_quotes(name));
    return it->second;
  }

  const LossInput& input_;
};

// Turns the boundaries into half-open ranges: [0, 3, 5] with n = 5 gives {0, 3} and {3, 5}. As
// read_loss has already refused n = 0, a successful return holds at least one sample, and the
// samples cover all n tokens without gaps.
std::vector<Sample> split_samples(const std::vector<std::uint32_t>& cum_lens, std::size_t n) {
  if (cum_lens.empty()) fail("cum_lens is empty; one sample of n tokens is [0, n]");
  if (cum_lens.front() != 0) fail("cum_lens starts at " + std::to_string(cum_lens.front()) + ", not 0");
  std::vector<Sample> samples;
  for (std::size_t i = 1; i < cum_lens.size(); ++i) {
    // Strict increase rules out empty samples, and makes every later sample begin at 1 or more,
    // which predicted_weights needs when it subtracts 1.
    if (cum_lens[i] <= cum_lens[i - 1]) fail("cum_lens is not increasing at entry " + std::to_string(i));
    samples.push_back({cum_lens[i - 1], cum_lens[i]});
  }
  // This also refuses a lone [0], which passes the loop untouched but delimits no sample.
  if (cum_lens.back() != n)
    fail("cum_lens ends at " + std::to_string(cum_lens.back()) + " but the request has " + std::to_string(n) +
         " tokens");
  return samples;
}

struct Request {
  const LossInput& input;
  std::vector<Sample> samples;
  Arguments args;
  std::size_t n() const { return input.tokens; }
};

// Shifted loss weights, with the entries in front of sample starts dropped (they predict nothing).
std::vector<double> predicted_weights(const Request& r) {
  // n is at least 1 here; with 0 the unsigned subtraction would wrap. A request of one token needs
  // an empty list.
  auto w = r.args.weights(r.n() - 1, shifted);
  // With samples {0, 3} and {3, 5}, entry 2 would predict token 3 from the sample before it, so it
  // is zeroed. The first sample has no entry in front of it, hence the start at 1. The dropped
  // entries have still been checked as weights.
  for (std::size_t i = 1; i < r.samples.size(); ++i) w[r.samples[i].begin - 1] = 0;
  return w;
}

// The entries with weight and each one's share w / W; none when W is 0.
std::vector<std::pair<std::size_t, double>> weighted(const std::vector<double>& w) {
  double total = 0;
  for (double x : w) total += x;
  std::vector<std::pair<std::size_t, double>> out;
  // Weights are never negative, so a zero total means that each one is zero; returning here avoids
  // dividing by it. Otherwise [1, 0, 3] gives (0, 0.25) and (2, 0.75).
  if (total == 0) return out;
  for (std::size_t k = 0; k < w.size(); ++k)
    if (w[k] != 0) out.emplace_back(k, w[k] / total);
  return out;
}

// Fills positions and shares in parallel, in ascending position order. Callers gather their other
// lists by out.positions, so this has to run before any call of gathered.
void select_weighted(const std::vector<double>& w, CheckedLoss& out) {
  for (auto [k, share] : weighted(w)) {
    out.positions.push_back(std::int64_t(k));
    out.shares.push_back(share);
  }
  out.counts.tokens = out.positions.size();
}

// Brings a full-length list into step with the selected positions: [5, 6, 7] at positions {0, 2}
// becomes [5, 7]. The positions must come from weights of the same length as the list, since the
// index is not checked.
std::vector<double> gathered(const std::vector<double>& list, const std::vector<std::int64_t>& positions) {
  std::vector<double> out;
  out.reserve(positions.size());
  for (std::int64_t k : positions) out.push_back(list[std::size_t(k)]);
  return out;
}

void cross_entropy(const Request& r, CheckedLoss& out) { select_weighted(predicted_weights(r), out); }

// PPO, and GRPO's k3 estimate of KL(policy || reference) with it when `with_kl`.
void policy_gradient(const Request& r, CheckedLoss& out, bool with_kl) {
  // Lists are checked in full before selection, so a non-finite value is refused even at an entry
  // whose weight is 0.
  auto old = r.args.floats("trajectory_logprobs", r.n() - 1, shifted);
  auto advantages = r.args.floats("advantages", r.n() - 1, shifted);
  out.clip_range = r.args.scalar("clip_range", Arguments::Range::non_negative);
  std::vector<double> reference;
  if (with_kl) {
    reference = r.args.floats("reference_logprobs", r.n() - 1, shifted);
    out.kl_beta = r.args.scalar("kl_beta", Arguments::Range::non_negative);
  }
  select_weighted(predicted_weights(r), out);
  out.trajectory_logprobs = gathered(old, out.positions);
  out.advantages = gathered(advantages, out.positions);
  if (with_kl) out.reference_logprobs = gathered(reference, out.positions);
}

void ppo(const Request& r, CheckedLoss& out) { policy_gradient(r, out, false); }
void grpo(const Request& r, CheckedLoss& out) { policy_gradient(r, out, true); }

void clipped_value_regression(const Request& r, CheckedLoss& out) {
  // Values exist at every position, so the weights are used as they come, with length n and no
  // entry dropped at sample starts.
  auto w = r.args.weights(r.n(), per_token);
  auto returns = r.args.floats("returns", r.n(), per_token);
  auto initial = r.args.floats("initial_values", r.n(), per_token);
  out.clip_range = r.args.scalar("clip_range", Arguments::Range::non_negative);
  select_weighted(w, out);
  out.returns = gathered(returns, out.positions);
  out.initial_values = gathered(initial, out.positions);
}

void value_regression(const Request& r, CheckedLoss& out) {
  auto w = r.args.weights(r.n(), per_token);
  auto target = r.args.floats("target_value", r.n(), per_token);
  select_weighted(w, out);
  out.target_values = gathered(target, out.positions);
}

// Sample 2p is the rejected one of pair p and sample 2p + 1 the preferred one. The result is at
// least 1, because split_samples never returns an empty list.
std::size_t pair_count(const Request& r) {
  if (r.samples.size() % 2 != 0)
    fail("samples come in pairs (rejected, preferred), but cum_lens delimits " + std::to_string(r.samples.size()));
  return r.samples.size() / 2;
}

void ranking(const Request& r, CheckedLoss& out) {
  std::size_t pairs = pair_count(r);
  auto w = r.args.weights(r.n(), per_token);
  auto scored_position = [&](std::size_t i) {
    const Sample& s = r.samples[i];
    // The test compares before it decrements, so k runs from end - 1 down to begin without
    // wrapping when begin is 0. A sample {3, 6} with weights 1, 1, 0 is scored at position 4.
    for (std::size_t k = s.end; k-- > s.begin;)
      if (w[k] > 0) return std::int64_t(k);
    fail("sample " + std::to_string(i) + " has no weighted token to score");
  };
  for (std::size_t p = 0; p < pairs; ++p) {
    out.rejected.push_back(scored_position(2 * p));
    out.preferred.push_back(scored_position(2 * p + 1));
    // Every pair counts the same; the size of a weight has no effect beyond being above 0.
    out.shares.push_back(1.0 / double(pairs));
  }
  out.counts.tokens = 2 * pairs;
}

// The shifted entries of each sample's completion.
std::vector<std::vector<std::int64_t>> completions(const Request& r, const std::vector<std::uint32_t>& lens) {
  // With weights present, completion_lens only confirms the count they mark; without them it
  // decides how many trailing entries are taken.
  const bool marked = !r.input.completion_weights.empty();
  std::vector<double> marks;
  if (marked) marks = weights_of("completion_weights", r.input.completion_weights, r.n(), per_token);
  std::vector<std::vector<std::int64_t>> out;
  for (std::size_t i = 0; i < r.samples.size(); ++i) {
    const Sample& s = r.samples[i];
    std::vector<std::int64_t> entries;
    // The loop skips the sample's first token, which has no prediction, so its mark is not looked
    // at.
    for (std::size_t k = s.begin + 1; k < s.end; ++k)  // token k is entry k - 1
      if (!marked || marks[k] > 0) entries.push_back(std::int64_t(k - 1));
    // A one-token sample has no entries and is refused for any length: 0 is not allowed and 1 is
    // too many. The upper bound also keeps the erase below inside the vector.
    if (lens[i] == 0 || (marked ? lens[i] != entries.size() : lens[i] > entries.size()))
      fail("completion_lens[" + std::to_string(i) + "] is " + std::to_string(lens[i]) + "; sample " +
           std::to_string(i) + " has " + std::to_string(entries.size()) +
           (marked ? " weighted tokens" : " predicted tokens"));
    // Keeps the tail: a sample {0, 5} has entries 0 to 3, and a length of 2 leaves 2 and 3, which
    // belong to tokens 3 and 4.
    if (!marked) entries.erase(entries.begin(), entries.end() - lens[i]);
    out.push_back(std::move(entries));
  }
  return out;
}

void dpo(const Request& r, CheckedLoss& out) {
  std::size_t pairs = pair_count(r);
  auto u = r.args.weights(pairs, per_pair);
  auto ref_good = r.args.floats("ref_good_logprobs", pairs, per_pair);
  auto ref_bad = r.args.floats("ref_bad_logprobs", pairs, per_pair);
  auto lens = r.args.ints("completion_lens", r.samples.size(), per_sample);
  out.beta = r.args.scalar("beta", Arguments::Range::positive);
  // Completions are built and checked for all pairs, including those whose weight is 0.
  auto entries = completions(r, lens);

  // Slots number the completions of the pairs kept, not of all pairs: the j-th kept pair has slots
  // 2j (rejected) and 2j + 1 (preferred). With weights [0, 2] only pair 1 is kept, with share 1;
  // completions of 2 and 3 tokens give completion_slot 0, 0, 1, 1, 1 and a token count of 5. The
  // shares and reference lists grow by one entry per kept pair, so they stay aligned with the
  // slots.
  std::int64_t slot = 0;
  for (auto [p, share] : weighted(u)) {
    for (const auto* completion : {&entries[2 * p], &entries[2 * p + 1]}) {  // rejected, then preferred
      out.completion.insert(out.completion.end(), completion->begin(), completion->end());
      out.completion_slot.insert(out.completion_slot.end(), completion->size(), slot++);
      out.counts.tokens += completion->size();
    }
    out.shares.push_back(share);
    out.ref_good_logprobs.push_back(ref_good[p]);
    out.ref_bad_logprobs.push_back(ref_bad[p]);
  }
}

// One accepted loss identifier. `read` checks the arguments and fills the fields its formula
// needs; read_loss sets the formula, reads_values and the sample count itself.
struct LossKind {
  std::string_view name;
  Formula formula;
  bool reads_values;
  void (*read)(const Request&, CheckedLoss&);
};

// Names are matched exactly. Two of them share the value_regression formula and reader, and differ
// only in the prefix of their refusals.
constexpr std::array loss_kinds{
    LossKind{"tessel.loss/cross_entropy_loss", Formula::cross_entropy, false, cross_entropy},
    LossKind{"tessel.loss/ppo_loss", Formula::ppo, false, ppo},
    LossKind{"tessel.loss/grpo_loss", Formula::grpo, false, grpo},
    LossKind{"tessel.loss/dpo_loss", Formula::dpo, false, dpo},
    LossKind{"tessel.loss/tr_mse_loss", Formula::clipped_value_regression, true, clipped_value_regression},
    LossKind{"tessel.loss/mse_loss_no_mask", Formula::value_regression, true, value_regression},
    LossKind{"tessel.cookbook.utils.loss/mse_loss", Formula::value_regression, true, value_regression},
    LossKind{"tessel.loss/ranking_loss", Formula::ranking, true, ranking},
};

// The double nearest the float's shortest decimal: 0.001f becomes 0.001, not 0.0010000000474974513.
double decimal_of(float value) {
  char text[32];
  // to_chars writes no terminator, while strtod needs one, so the last byte of the buffer is held
  // back for it.
  auto end = std::to_chars(text, text + sizeof text - 1, value).ptr;
  *end = '\0';
  return std::strtod(text, nullptr);
}

}  // namespace

// Refusals come in a fixed order: unknown name, missing value head, no tokens, bad cum_lens, then
// the arguments in the order the loss's reader asks for them. Only the first one found is
// reported.
CheckedLoss read_loss(const LossInput& input, bool has_value_head) {
  const auto* kind = std::find_if(loss_kinds.begin(), loss_kinds.end(),
                                  [&](const LossKind& k) { return k.name == input.loss; });
  if (kind == loss_kinds.end()) throw std::invalid_argument("unknown loss " + in_quotes(input.loss));
  std::string prefix = std::string(kind->name) + ": ";
  if (kind->reads_values && !has_value_head)
    throw std::invalid_argument(prefix + "model " + in_quotes(input.model_tag) +
                                " has no scalar head: spawn it with override_with_scalar_head to train its value head");
  try {
    // This has to precede the readers, which compute n - 1 on an unsigned count.
    if (input.tokens == 0) fail("the request has no tokens");
    Request request{input, split_samples(input.cum_lens, input.tokens), Arguments(input)};
    CheckedLoss out;
    out.formula = kind->formula;
    out.reads_values = kind->reads_values;
    kind->read(request, out);
    // Counts every sample delimited by cum_lens, even one that has no weighted position.
    out.counts.samples = request.samples.size();
    return out;
  } catch (const Invalid& invalid) {
    throw std::invalid_argument(prefix + invalid.text);
  }
}

// Runs the whole of read_loss and drops its result, so the two cannot disagree on what is valid.
// Exceptions other than std::invalid_argument, such as a failed allocation, pass through.
std::optional<std::string> check(const LossInput& input, bool has_value_head) {
  try {
    read_loss(input, has_value_head);
    return std::nullopt;
  } catch (const std::invalid_argument& refusal) {
    return std::string(refusal.what());
  }
}

std::string metrics_json(const StepMetrics& metrics) {
  // The ordered type keeps the keys in the order written here. The library writes a NaN or
  // infinite number as null, so a diverged loss still gives valid JSON.
  nlohmann::ordered_json out = {
      {"loss", metrics.loss},
      {"grad_norm", metrics.grad_norm},
      {"lr", decimal_of(metrics.lr)},
      {"step", metrics.step},
      {"num_tokens", metrics.num_tokens},
      {"num_samples", metrics.num_samples},
  };
  return out.dump();
}

}  // namespace orvel_engine
