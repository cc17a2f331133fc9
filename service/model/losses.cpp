/*
 * Computes the loss a training request names and adds its gradient to a running sum, or answers an
 * error text and leaves that sum unchanged. The name selects a table entry that says which reading
 * of the weights it needs: log-probabilities of next tokens, or one value per position. The loss
 * function turns that reading into a loss and a derivative per output, and the reading's backward
 * step carries those derivatives into a sparse gradient, which is merged last. Tokens and sample
 * bounds must be checked before a reading is built, since the readings index by them without
 * checks.
 */
#include "service/model/losses.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvel_local::model {

namespace {

using fenmoor::TrainRequest;

// A request this file refuses; accumulate_loss turns it into the error answer. Validation runs
// deep inside the loss functions, which read their arguments as they need them.
struct Invalid {
  // The bare message; the catch in accumulate_loss puts the loss name in front.
  std::string text;
};

// The noreturn mark matters to callers: scalar() leaves its value unset on the failing branch, and
// the position search in ranking() ends in fail() instead of a return.
[[noreturn]] void fail(std::string text) { throw Invalid{std::move(text)}; }

std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

// ln(1 + e^x), split by sign so that the exponent is never positive. For x = 1000 the plain
// formula would overflow to infinity, while this gives 1000 + ln(1 + 0) = 1000.
double softplus(double x) { return x > 0 ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x)); }

// The derivative of softplus, with the same split by sign so that exp() cannot overflow. The two
// branches are the same function, multiplied through by e^x for negative x.
double sigmoid(double x) {
  if (x >= 0) return 1 / (1 + std::exp(-x));
  double e = std::exp(x);
  return e / (1 + e);
}

// Positions c_i .. c_{i+1}-1 of the request's tokens.
struct Sample {
  // A half-open range: cum_lens [0, 3, 5] gives {0, 3} and {3, 5}. split_samples lets no empty
  // range through, so end - begin - 1 cannot wrap below zero.
  std::size_t begin;
  std::size_t end;
};

// ---- the gradient of one request ----------------------------------------------------------------

// Rows are created when first touched: a request costs what it reads, not the whole table.
class SparseGradient {
 public:
  // The returned reference stays valid while other rows are created, because std::map does not
  // move its elements. Contributions add up in double and are rounded to float just once, in
  // add_to.
  std::vector<double>& bigram_row(std::uint32_t previous) { return touch(bigram_, previous, vocab_size); }
  std::vector<double>& embedding(std::uint32_t token) { return touch(embed_, token, embed_dim); }
  std::array<double, embed_dim> head{};
  double bias = 0;

  // Adds this gradient to `into` unless a sum would not be finite (a non-finite value here, or
  // one beyond the range of float); then `into` keeps its values and the answer is false.
  bool add_to(Gradient& into) const {
    // Two walks are needed: the first only tests the sums, the second writes them. Testing and
    // writing in one walk could stop halfway and leave part of this request in `into`.
    bool fits = true;
    visit(into, [&](float& slot, double value) {
      fits = fits && std::abs(double(slot) + value) <= std::numeric_limits<float>::max();  // false for NaN
    });
    if (fits) visit(into, [](float& slot, double value) { slot = static_cast<float>(double(slot) + value); });
    return fits;
  }

 private:
  using Rows = std::map<std::uint32_t, std::vector<double>>;

  // A fresh row has to be filled with zeros here, since callers add to it with += straight away.
  // The width must match the target row, because visit() takes its length from the target and
  // reads as many values.
  static std::vector<double>& touch(Rows& rows, std::uint32_t key, std::size_t width) {
    auto [it, fresh] = rows.try_emplace(key);
    if (fresh) it->second.assign(width, 0.0);
    return it->second;
  }
  // Calls f(slot of `into`, value) for every value held.
  template <class F>
  void visit(Gradient& into, F&& f) const {
    auto pairwise = [&](std::span<float> slots, std::span<const double> values) {
      for (std::size_t i = 0; i < slots.size(); ++i) f(slots[i], values[i]);
    };
    for (const auto& [previous, row] : bigram_) pairwise(into.logits_row(previous), row);
    for (const auto& [token, row] : embed_) pairwise(into.embedding(token), row);
    pairwise(into.head(), head);
    f(into.bias(), bias);
  }

  Rows bigram_;
  Rows embed_;
};

// ---- the two readings of the model --------------------------------------------------------------

// lp of every predicted token as a shifted list: entry j is log p(t_{j+1} | t_j). Entries in
// front of a sample's first token are not predictions; they hold 0.
class Policy {
 public:
  // Needs at least one token, or tokens.size() - 1 would wrap. With samples {0, 3} and {3, 5}
  // there are four entries: 0, 1 and 3 are predictions, while entry 2 would predict the second
  // sample's first token from the first sample's last, so it stays 0 and unmarked.
  Policy(const Weights& weights, const std::vector<std::uint32_t>& tokens, std::span<const Sample> samples)
      : weights_(weights), tokens_(tokens), logprobs_(tokens.size() - 1, 0.0), predicted_(tokens.size() - 1, false) {
    for (const Sample& s : samples) {
      for (std::size_t k = s.begin + 1; k < s.end; ++k) {
        std::uint32_t previous = tokens[k - 1];
        logprobs_[k - 1] = double(weights.logits_row(previous)[tokens[k]]) - log_norm(previous);
        predicted_[k - 1] = true;
      }
    }
  }

  std::span<const double> logprobs() const { return logprobs_; }
  bool predicted(std::size_t j) const { return predicted_[j]; }

  // d lp_{j+1} / d row t_j = onehot(t_{j+1}) - softmax(row t_j); the softmax part is gathered per
  // row so that a row read many times is walked once.
  void backward(std::span<const double> d_logprob, SparseGradient& into) const {
    std::map<std::uint32_t, double> row_totals;
    for (std::size_t j = 0; j < d_logprob.size(); ++j) {
      // Skipping unpredicted entries also protects the lookup of the norm below: the constructor
      // stored a norm just for rows that a prediction reads, and at() throws for others.
      if (!predicted_[j] || d_logprob[j] == 0) continue;
      into.bigram_row(tokens_[j])[tokens_[j + 1]] += d_logprob[j];
      row_totals[tokens_[j]] += d_logprob[j];
    }
    // Example with two tokens of probability 0.7 and 0.3: the row is read twice, token 0 follows
    // both times, and each derivative is -0.5. The onehot part gives -1 at token 0, the total is
    // -1, and subtracting -1 times the softmax leaves -0.3 and +0.3. Apart from rounding, each
    // row's gradient sums to zero.
    for (const auto& [previous, total] : row_totals) {
      auto row = weights_.logits_row(previous);
      double norm = log_norms_.at(previous);
      auto& out = into.bigram_row(previous);
      for (std::size_t v = 0; v < vocab_size; ++v) out[v] -= total * std::exp(double(row[v]) - norm);
    }
  }

 private:
  double log_norm(std::uint32_t previous) {
    // The 0.0 is a placeholder that is overwritten at once when the row is new; later reads of the
    // same row use the stored result instead of walking the vocabulary again.
    auto [it, fresh] = log_norms_.try_emplace(previous, 0.0);
    if (fresh) {
      auto row = weights_.logits_row(previous);
      // Taking the largest logit out first keeps every exponent at or below 0 and the sum at 1 or
      // more, so neither exp nor log runs out of range. Two logits of 1000 give 1000 + ln 2.
      double top = *std::max_element(row.begin(), row.end());
      double sum = 0;
      for (float x : row) sum += std::exp(double(x) - top);
      it->second = top + std::log(sum);
    }
    return it->second;
  }

  // Held by reference, so the weights and the token list must outlive this object. The same goes
  // for Value, which also keeps a span over the samples.
  const Weights& weights_;
  const std::vector<std::uint32_t>& tokens_;
  std::map<std::uint32_t, double> log_norms_;  // log-sum-exp of each row read
  std::vector<double> logprobs_;
  std::vector<bool> predicted_;
};

// V_k at every position: head . (mean of the sample's embeddings up to k) + bias.
class Value {
 public:
  Value(const Weights& weights, const std::vector<std::uint32_t>& tokens, std::span<const Sample> samples)
      : weights_(weights), tokens_(tokens), samples_(samples), values_(tokens.size()) {
    auto head = weights.head();
    // The mean at k covers the sample's tokens up to and including k, so a value depends neither
    // on later tokens nor on other samples.
    for_each_mean([&](std::size_t k, const std::array<double, embed_dim>& mean) {
      double v = weights.bias();
      for (std::size_t d = 0; d < embed_dim; ++d) v += double(head[d]) * mean[d];
      values_[k] = v;
    });
  }

  std::span<const double> values() const { return values_; }

  // dV_k/d head = mean_k, dV_k/d bias = 1, and every embedding read by the mean at k gets
  // head / (k - c_i + 1): the embedding of t_j gathers sum_{k >= j} d_k / (k - c_i + 1).
  void backward(std::span<const double> d_value, SparseGradient& into) const {
    for_each_mean([&](std::size_t k, const std::array<double, embed_dim>& mean) {
      for (std::size_t d = 0; d < embed_dim; ++d) into.head[d] += d_value[k] * mean[d];
      into.bias += d_value[k];
    });
    auto head = weights_.head();
    for (const Sample& s : samples_) {
      // Walking backwards turns the inner sum into a running one, so the cost grows linearly with
      // sample length. With three tokens and a derivative of 1 at each, `later` is 1/3 at the
      // last, 1/3 + 1/2 = 5/6 at the middle and 11/6 at the first.
      double later = 0;
      // The comparison happens before the decrement, so the unsigned k stops correctly even when
      // the sample begins at 0.
      for (std::size_t k = s.end; k-- > s.begin;) {
        later += d_value[k] / double(k - s.begin + 1);
        // Avoids creating an embedding row that would hold zeros. The loop must go on, since an
        // earlier position may still bring a nonzero derivative.
        if (later == 0) continue;
        auto& out = into.embedding(tokens_[k]);
        for (std::size_t d = 0; d < embed_dim; ++d) out[d] += later * double(head[d]);
      }
    }
  }

 private:
  template <class F>
  void for_each_mean(F&& f) const {
    for (const Sample& s : samples_) {
      // The sum starts afresh for each sample and is kept apart from the mean, so that each step
      // divides the full sum by the current count. Both the constructor and backward() use this
      // walk, which keeps the value and its derivative on the same means.
      std::array<double, embed_dim> sum{};
      std::array<double, embed_dim> mean{};
      for (std::size_t k = s.begin; k < s.end; ++k) {
        auto e = weights_.embedding(tokens_[k]);
        for (std::size_t d = 0; d < embed_dim; ++d) {
          sum[d] += e[d];
          mean[d] = sum[d] / double(k - s.begin + 1);
        }
        f(k, mean);
      }
    }
  }

  const Weights& weights_;
  const std::vector<std::uint32_t>& tokens_;
  std::span<const Sample> samples_;
  std::vector<double> values_;
};

// ---- arguments ----------------------------------------------------------------------------------

class Arguments {
 public:
  explicit Arguments(const TrainRequest& request) : request_(request) {}

  // A list of floats (Floats, or Ints) of exactly `length` finite values.
  std::vector<double> floats(std::string_view name, std::size_t length, std::string_view length_meaning) const {
    std::vector<double> out;
    std::visit(
        [&](const auto& arg) {
          using A = std::decay_t<decltype(arg)>;
          // Integer lists are accepted and widened to double; a single number is refused, even
          // where a length of 1 is expected.
          if constexpr (std::is_same_v<A, fenmoor::FloatArray> || std::is_same_v<A, fenmoor::IntArray>)
            out.assign(arg.data.begin(), arg.data.end());
          else
            fail("argument " + quoted(name) + " must be a list of floats");
        },
        static_cast<const fenmoor::LossArg::variant&>(find(name)));
    check_list(quoted(name), out, length, length_meaning);
    return out;
  }

  // A list of integers (Ints only) of exactly `length` values.
  std::vector<std::uint32_t> ints(std::string_view name, std::size_t length, std::string_view length_meaning) const {
    // Unlike floats(), this does not convert: a float list is refused even if its values are
    // whole.
    const auto* list = std::get_if<fenmoor::IntArray>(&find(name));
    if (!list) fail("argument " + quoted(name) + " must be a list of integers");
    if (list->data.size() != length)
      fail("argument " + quoted(name) + " has " + std::to_string(list->data.size()) + " values; it needs " +
           std::to_string(length) + " (" + std::string(length_meaning) + ")");
    return list->data;
  }

  enum class Range { non_negative, positive };

  // One finite number (Float, or Int) in `range`.
  double scalar(std::string_view name, Range range) const {
    const auto& arg = find(name);
    double value;
    if (const auto* f = std::get_if<float>(&arg))
      value = *f;
    else if (const auto* i = std::get_if<std::uint32_t>(&arg))
      value = *i;
    else
      fail("argument " + quoted(name) + " must be a single number");
    // This test must come first: NaN compares false with everything, so it would slip past the two
    // range checks below.
    if (!std::isfinite(value)) fail("argument " + quoted(name) + " is not finite");
    if (value < 0) fail("argument " + quoted(name) + " is negative");
    if (value == 0 && range == Range::positive) fail("argument " + quoted(name) + " must be above 0");
    return value;
  }

  // loss_target: `length` finite weights, none negative.
  std::vector<double> weights(std::size_t length, std::string_view length_meaning) const {
    std::vector<double> out(request_.loss_target.begin(), request_.loss_target.end());
    check_list("loss_target", out, length, length_meaning);
    // for_each_weighted relies on this: without negative weights, a total of 0 can only mean that
    // all of them are 0, whereas +1 and -1 would cancel.
    for (std::size_t i = 0; i < out.size(); ++i)
      if (out[i] < 0) fail("loss_target[" + std::to_string(i) + "] is negative");
    return out;
  }

 private:
  const fenmoor::LossArg& find(std::string_view name) const {
    const auto* arg = request_.loss_args.find(name);
    if (!arg) fail("missing argument " + quoted(name));
    return *arg;
  }

  static void check_list(const std::string& what, const std::vector<double>& values, std::size_t length,
                         std::string_view length_meaning) {
    // The length is compared before the values are examined, and length_meaning tells the sender
    // what the expected count stands for.
    if (values.size() != length)
      fail(what + " has " + std::to_string(values.size()) + " values; it needs " + std::to_string(length) + " (" +
           std::string(length_meaning) + ")");
    for (std::size_t i = 0; i < values.size(); ++i)
      if (!std::isfinite(values[i])) fail(what + "[" + std::to_string(i) + "] is not finite");
  }

  const TrainRequest& request_;
};

// ---- the losses ---------------------------------------------------------------------------------

struct Context {
  const TrainRequest& request;
  std::vector<Sample> samples;
  Arguments args;
  // Points at a Policy local to accumulate_loss and stays null for the losses that read values, so
  // those must not call predicted_weights, which dereferences it.
  const Policy* policy = nullptr;  // set for the losses that read the policy
  std::size_t n() const { return request.tokens.size(); }
};

// A loss and its derivative in each output it read (lp as a shifted list, or V per position).
struct Pass {
  double loss = 0;
  // Counts entries that carried weight; for dpo it counts completion tokens and for ranking two
  // scored positions per pair.
  std::size_t tokens = 0;
  // Has the length of the output the loss was given, because backward() indexes it by the same
  // positions. Entries a loss does not touch stay 0.
  std::vector<double> d_output;
};

constexpr std::string_view shifted = "one per token after the first";
constexpr std::string_view per_token = "one per token";

// Shifted loss weights, with the entries in front of sample starts dropped (they predict nothing).
std::vector<double> predicted_weights(const Context& c) {
  // The request must send a weight for border entries too, or the length check fails. They are
  // zeroed before the weights are normalized, so they do not dilute the others.
  auto w = c.args.weights(c.n() - 1, shifted);
  for (std::size_t j = 0; j < w.size(); ++j)
    if (!c.policy->predicted(j)) w[j] = 0;
  return w;
}

// Calls f(k, w_k / W) for each entry with weight; answers how many there were.
template <class F>
std::size_t for_each_weighted(const std::vector<double>& w, F&& f) {
  // Weights 0, 1 and 3 lead to calls with shares 0.25 and 0.75 and the answer 2. When all weights
  // are 0, f is never called, which avoids dividing by zero and leaves a loss of 0.
  double total = 0;
  for (double x : w) total += x;
  if (total == 0) return 0;
  std::size_t weighted = 0;
  for (std::size_t k = 0; k < w.size(); ++k) {
    if (w[k] == 0) continue;
    ++weighted;
    f(k, w[k] / total);
  }
  return weighted;
}

Pass cross_entropy(const Context& c, std::span<const double> lp) {
  Pass pass{.d_output = std::vector<double>(lp.size())};
  pass.tokens = for_each_weighted(predicted_weights(c), [&](std::size_t j, double share) {
    pass.loss -= share * lp[j];
    pass.d_output[j] = -share;
  });
  return pass;
}

// min(r A, clip(r, 1-eps, 1+eps) A) with r = exp(lp - old), and its derivative in lp. Where the
// clipped term is the smaller one it does not depend on lp.
struct Surrogate {
  // A quantity to be maximized; policy_gradient negates both fields to get a loss.
  double value;
  double d_logprob;
};
Surrogate clipped_surrogate(double lp, double old, double advantage, double eps) {
  double ratio = std::exp(lp - old);
  double unclipped = ratio * advantage;
  // std::clamp requires its lower bound not to exceed the upper, which holds because eps was read
  // as non-negative.
  double clipped = std::clamp(ratio, 1 - eps, 1 + eps) * advantage;
  // The derivative of r A in lp is r A itself, as r is an exponential of lp. With eps 0.2 and r =
  // 1.5, A = 2 compares 3 with 2.4 and takes 2.4 with no gradient, while A = -2 compares -3 with
  // -2.4 and keeps -3 with its gradient. Inside the clip range both terms are equal, so the tie
  // must go to the unclipped one.
  if (unclipped <= clipped) return {unclipped, unclipped};
  return {clipped, 0.0};
}

// The PPO objective, with GRPO's k3 estimate of KL(policy || reference) when `with_kl`.
Pass policy_gradient(const Context& c, std::span<const double> lp, bool with_kl) {
  // Arguments are read before any weight is looked at, so a missing or malformed one is an error
  // even if all weights are 0.
  auto old = c.args.floats("trajectory_logprobs", c.n() - 1, shifted);
  auto advantages = c.args.floats("advantages", c.n() - 1, shifted);
  double eps = c.args.scalar("clip_range", Arguments::Range::non_negative);
  std::vector<double> reference;
  double beta = 0;
  if (with_kl) {
    reference = c.args.floats("reference_logprobs", c.n() - 1, shifted);
    beta = c.args.scalar("kl_beta", Arguments::Range::non_negative);
  }
  Pass pass{.d_output = std::vector<double>(lp.size())};
  pass.tokens = for_each_weighted(predicted_weights(c), [&](std::size_t j, double share) {
    auto s = clipped_surrogate(lp[j], old[j], advantages[j], eps);
    double loss = -s.value;
    double d = -s.d_logprob;
    if (with_kl) {
      double gap = reference[j] - lp[j];
      // The penalty is 0 when both log-probabilities agree and positive otherwise. For a gap of ln
      // 2 it is 2 - 0.693 - 1 = 0.307 with derivative 1 - 2 = -1, so descent raises lp towards the
      // reference.
      loss += beta * (std::exp(gap) - gap - 1);
      d += beta * (1 - std::exp(gap));
    }
    pass.loss += share * loss;
    pass.d_output[j] = share * d;
  });
  return pass;
}

Pass ppo(const Context& c, std::span<const double> lp) { return policy_gradient(c, lp, false); }
Pass grpo(const Context& c, std::span<const double> lp) { return policy_gradient(c, lp, true); }

// max((V - R)^2, (Vc - R)^2) with Vc = V0 + clip(V - V0, -eps, eps). When the clipped error is the
// larger one, V lies outside V0 +- eps (inside, Vc = V), so Vc is constant there.
Pass clipped_value_regression(const Context& c, std::span<const double> value) {
  // Each position has a value, the first of a sample included, so these weights number n rather
  // than n - 1 and no border entry is dropped.
  auto w = c.args.weights(c.n(), per_token);
  auto returns = c.args.floats("returns", c.n(), per_token);
  auto initial = c.args.floats("initial_values", c.n(), per_token);
  double eps = c.args.scalar("clip_range", Arguments::Range::non_negative);
  Pass pass{.d_output = std::vector<double>(value.size())};
  pass.tokens = for_each_weighted(w, [&](std::size_t k, double share) {
    double error = value[k] - returns[k];
    double clipped_error = initial[k] + std::clamp(value[k] - initial[k], -eps, eps) - returns[k];
    // With V0 = 1, eps = 0.2 and V = 2, Vc is 1.2. For R = 3 the errors are -1 and -1.8, so the
    // loss is 3.24 without gradient; for R = 0 they are 2 and 1.2, so the loss is 4 with
    // derivative 4 (at share 1).
    if (error * error >= clipped_error * clipped_error) {
      pass.loss += share * error * error;
      pass.d_output[k] = share * 2 * error;
    } else {
      pass.loss += share * clipped_error * clipped_error;
    }
  });
  return pass;
}

Pass value_regression(const Context& c, std::span<const double> value) {
  auto w = c.args.weights(c.n(), per_token);
  auto target = c.args.floats("target_value", c.n(), per_token);
  Pass pass{.d_output = std::vector<double>(value.size())};
  pass.tokens = for_each_weighted(w, [&](std::size_t k, double share) {
    double error = value[k] - target[k];
    pass.loss += share * error * error;
    pass.d_output[k] = share * 2 * error;
  });
  return pass;
}

// The result is at least 1: split_samples yields at least one sample for a non-empty request, and
// an odd count fails here. ranking() can therefore divide by it.
std::size_t pair_count(const Context& c) {
  if (c.samples.size() % 2 != 0)
    fail("samples come in pairs (rejected, preferred), but cum_lens delimits " + std::to_string(c.samples.size()));
  return c.samples.size() / 2;
}

Pass ranking(const Context& c, std::span<const double> value) {
  std::size_t pairs = pair_count(c);
  auto w = c.args.weights(c.n(), per_token);
  // The weights only select a position here: the last token of the sample with a weight above 0 is
  // scored, and how large that weight is does not matter.
  auto scored_position = [&](std::size_t i) {
    const Sample& s = c.samples[i];
    for (std::size_t k = s.end; k-- > s.begin;)
      if (w[k] > 0) return k;
    fail("sample " + std::to_string(i) + " has no weighted token to score");
  };
  Pass pass{.d_output = std::vector<double>(value.size())};
  for (std::size_t p = 0; p < pairs; ++p) {
    std::size_t rejected = scored_position(2 * p);
    std::size_t preferred = scored_position(2 * p + 1);
    // Positive when the rejected sample scores higher. Equal scores with a single pair cost ln 2 =
    // 0.693 and give derivatives of +0.5 and -0.5, so descent pushes the two values apart.
    double margin = value[rejected] - value[preferred];
    pass.loss += softplus(margin) / double(pairs);
    double d = sigmoid(margin) / double(pairs);
    pass.d_output[rejected] += d;
    pass.d_output[preferred] -= d;
    pass.tokens += 2;
  }
  return pass;
}

Pass dpo(const Context& c, std::span<const double> lp) {
  std::size_t pairs = pair_count(c);
  // The weights apply to whole pairs here, so loss_target has one entry per pair instead of one
  // per token.
  auto u = c.args.weights(pairs, "one per pair of samples");
  auto ref_good = c.args.floats("ref_good_logprobs", pairs, "one per pair of samples");
  auto ref_bad = c.args.floats("ref_bad_logprobs", pairs, "one per pair of samples");
  auto lens = c.args.ints("completion_lens", c.samples.size(), "one per sample");
  double beta = c.args.scalar("beta", Arguments::Range::positive);

  // The completion of sample i: the shifted entries of its last lens[i] predicted tokens.
  auto completion = [&](std::size_t i) {
    const Sample& s = c.samples[i];
    std::size_t predicted = s.end - s.begin - 1;
    if (lens[i] == 0 || lens[i] > predicted)
      fail("completion_lens[" + std::to_string(i) + "] is " + std::to_string(lens[i]) + "; sample " +
           std::to_string(i) + " has " + std::to_string(predicted) + " predicted tokens");
    // Entry j predicts token j + 1, so the range ends one before s.end. Sample {3, 8} has 4
    // predicted tokens; a completion of 2 gives entries 5 and 6, which are tokens 6 and 7.
    return std::pair{s.end - 1 - lens[i], s.end - 1};
  };
  auto completion_logprob = [&](std::pair<std::size_t, std::size_t> range) {
    double sum = 0;
    for (std::size_t j = range.first; j < range.second; ++j) sum += lp[j];
    return sum;
  };
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  // Every length is checked here, including those of pairs whose weight is 0.
  for (std::size_t i = 0; i < c.samples.size(); ++i) ranges.push_back(completion(i));

  Pass pass{.d_output = std::vector<double>(lp.size())};
  for_each_weighted(u, [&](std::size_t p, double share) {
    auto bad = ranges[2 * p];
    auto good = ranges[2 * p + 1];
    // How much more the policy favours the good completion over the bad one than the reference
    // does. At z = 0, with share 1 and beta 0.1, the loss is ln 2 and d_z is -0.1 * 0.5 = -0.05,
    // added to each good entry and subtracted from each bad one, since z is a plain sum of their
    // log-probabilities.
    double z = (completion_logprob(good) - ref_good[p]) - (completion_logprob(bad) - ref_bad[p]);
    pass.loss += share * softplus(-beta * z);
    double d_z = -share * beta * sigmoid(-beta * z);
    for (std::size_t j = good.first; j < good.second; ++j) pass.d_output[j] += d_z;
    for (std::size_t j = bad.first; j < bad.second; ++j) pass.d_output[j] -= d_z;
    pass.tokens += lens[2 * p] + lens[2 * p + 1];
  });
  return pass;
}

enum class Reads { policy, value };

struct LossKind {
  std::string_view name;
  // Decides which list `run` receives, the shifted log-probabilities or the per-position values,
  // so it must agree with what the function expects; the signatures are identical and the compiler
  // cannot tell them apart.
  Reads reads;
  Pass (*run)(const Context&, std::span<const double>);
};

// Names are matched exactly and in full. Two of them share one function, and the matched name is
// what prefixes the error text.
constexpr std::array loss_kinds{
    LossKind{"tessel.loss/cross_entropy_loss", Reads::policy, cross_entropy},
    LossKind{"tessel.loss/ppo_loss", Reads::policy, ppo},
    LossKind{"tessel.loss/grpo_loss", Reads::policy, grpo},
    LossKind{"tessel.loss/dpo_loss", Reads::policy, dpo},
    LossKind{"tessel.loss/tr_mse_loss", Reads::value, clipped_value_regression},
    LossKind{"tessel.loss/mse_loss_no_mask", Reads::value, value_regression},
    LossKind{"tessel.cookbook.utils.loss/mse_loss", Reads::value, value_regression},
    LossKind{"tessel.loss/ranking_loss", Reads::value, ranking},
};

void check_tokens(const std::vector<std::uint32_t>& tokens) {
  if (tokens.empty()) fail("the request has no tokens");
  for (std::size_t k = 0; k < tokens.size(); ++k)
    if (tokens[k] >= vocab_size)
      fail("token " + std::to_string(tokens[k]) + " at position " + std::to_string(k) +
           " is outside the vocabulary of " + std::to_string(vocab_size));
}

std::vector<Sample> split_samples(const std::vector<std::uint32_t>& cum_lens, std::size_t n) {
  if (cum_lens.empty()) fail("cum_lens is empty; one sample of n tokens is [0, n]");
  if (cum_lens.front() != 0) fail("cum_lens starts at " + std::to_string(cum_lens.front()) + ", not 0");
  std::vector<Sample> samples;
  for (std::size_t i = 1; i < cum_lens.size(); ++i) {
    // Strict growth rules out empty samples; together with the start at 0 and the end at n, it
    // makes the samples cover each token exactly once.
    if (cum_lens[i] <= cum_lens[i - 1]) fail("cum_lens is not increasing at entry " + std::to_string(i));
    samples.push_back({cum_lens[i - 1], cum_lens[i]});
  }
  if (cum_lens.back() != n)
    fail("cum_lens ends at " + std::to_string(cum_lens.back()) + " but the request has " + std::to_string(n) +
         " tokens");
  return samples;
}

}  // namespace

quillet::Result<LossOutcome, std::string> accumulate_loss(const Weights& weights, bool has_value_head,
                                                          const fenmoor::TrainRequest& request, Gradient& into) {
  const auto* kind = std::find_if(loss_kinds.begin(), loss_kinds.end(),
                                  [&](const LossKind& k) { return k.name == request.loss_qualifier; });
  if (kind == loss_kinds.end()) return std::string("unknown loss " + quoted(request.loss_qualifier));
  std::string prefix = std::string(kind->name) + ": ";
  if (kind->reads == Reads::value && !has_value_head)
    return prefix + "model " + quoted(request.model_tag) +
           " has no scalar head: spawn it with override_with_scalar_head to train its value head";
  try {
    check_tokens(request.tokens);
    // Splitting the samples may throw as well, so the context is built inside the try block.
    Context context{request, split_samples(request.cum_lens, request.tokens.size()), Arguments(request)};
    SparseGradient gradient;
    Pass pass;
    if (kind->reads == Reads::policy) {
      Policy policy(weights, request.tokens, context.samples);
      // Set before run, because the policy losses ask it which entries are predictions. The
      // pointer is good only within this block.
      context.policy = &policy;
      pass = kind->run(context, policy.logprobs());
      policy.backward(pass.d_output, gradient);
    } else {
      Value value(weights, request.tokens, context.samples);
      pass = kind->run(context, value.values());
      value.backward(pass.d_output, gradient);
    }
    // The loss is tested first, so a non-finite loss returns before add_to can change `into`. The
    // merge is the last step that can fail, which is why an error leaves earlier requests' sums
    // intact.
    if (!std::isfinite(pass.loss) || !gradient.add_to(into))
      return prefix + "the loss or its gradient is not finite";
    return LossOutcome{pass.loss, pass.tokens, context.samples.size()};
  } catch (const Invalid& invalid) {
    return prefix + invalid.text;
  }
}

}  // namespace orvel_local::model
