/*
 * Turns one MonitorSnapshot into two outputs: a self-contained HTML page that reloads itself, and
 * a compact JSON document with the same sessions and jobs. For the page, monitor_page_html creates
 * one string and a Page writer over it, and the render functions append to it in reading order,
 * jobs before sessions. Markup goes in through the writer's raw call and text from the snapshot
 * through its escaping calls, so choosing between them is the main rule to keep when adding a
 * field. For the JSON, small builder functions make one value per session and job, and the text is
 * written out once at the end. Nothing is kept between calls.
 */
#include "service/monitor_page.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <variant>

#include <nlohmann/json.hpp>

#include "quillet/json.hpp"

namespace orvel_local {

namespace {

using Json = nlohmann::ordered_json;

// The page shows the latest errors of a job and draws at most this many points per chart;
// /api/state has everything kept.
constexpr std::size_t errors_shown = 50;
constexpr std::size_t chart_points = 1000;
// Counted in bytes of the unescaped text; the three dots added after a cut come on top, so a
// shortened value can reach 403 bytes.
constexpr std::size_t metadata_shown = 400;

// Inserted unescaped into the page head. Class selectors such as badge, waiting, count and empty
// match class names written by the render functions below, so a rename has to be made in both
// places.
constexpr std::string_view style = R"(
:root{--fg:#1d2330;--muted:#667085;--line:#e4e7ec;--accent:#2f6fdf;--bg:#f4f5f7;--card:#fff;--bad:#b42318;--ok:#1e7e34}
*{box-sizing:border-box}
body{margin:0;font:14px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;color:var(--fg);background:var(--bg)}
header{padding:14px 24px;background:#1d2330;color:#fff;display:flex;flex-wrap:wrap;align-items:baseline;gap:6px 18px}
header h1{margin:0;font-size:19px;font-weight:650}
header p{margin:0;color:#c4cad4;font-size:13px}
main{padding:8px 24px 24px;max-width:1240px}
h2{font-size:13px;margin:22px 0 8px;text-transform:uppercase;letter-spacing:.06em;color:var(--muted)}
article{background:var(--card);border:1px solid var(--line);border-radius:8px;padding:12px 16px;margin-bottom:12px}
h3{margin:0 0 2px;font-size:15px}
h4{margin:14px 0 6px;font-size:12px;color:var(--muted);text-transform:uppercase;letter-spacing:.04em}
.meta{color:var(--muted);margin:0 0 8px;font-size:12px}
.empty{color:var(--muted);font-size:15px;margin:28px 0}
table{border-collapse:collapse;width:100%}
th,td{text-align:left;padding:5px 8px;border-bottom:1px solid var(--line);vertical-align:top}
th{font-size:12px;color:var(--muted);font-weight:600}
td.num{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}
td.progress{white-space:nowrap}
progress{width:200px;height:14px;vertical-align:middle;accent-color:var(--accent)}
.count{font-variant-numeric:tabular-nums;margin-left:6px}
.pct{color:var(--muted);margin-left:4px}
.badge{display:inline-block;border-radius:10px;padding:0 8px;font-size:11px;font-weight:600;vertical-align:middle;margin-left:6px}
.live{background:#dff3e4;color:var(--ok)}
.freed,.ended,.waiting{background:#eceef2;color:var(--muted)}
.errors{margin:0;padding-left:20px}
.errors li{margin-bottom:6px}
.errors pre{color:var(--bad)}
pre{white-space:pre-wrap;word-break:break-word;margin:0;font:12px/1.4 ui-monospace,SFMono-Regular,Menlo,monospace}
code{font:12px ui-monospace,SFMono-Regular,Menlo,monospace;word-break:break-all}
.small{font-size:12px;color:var(--muted)}
figure{margin:10px 0 4px}
figcaption{font-size:12px;color:var(--muted);margin-bottom:2px}
svg text{font:11px system-ui,sans-serif;fill:var(--muted)}
)";

// Formats one double; `format` must consume exactly one double and nothing else. NaN and
// infinities become "n/a", so they never reach the page as numbers. The default keeps four
// significant digits: 0.123456 gives 0.1235 and 1234567 gives 1.235e+06. snprintf cuts a longer
// result to the buffer instead of overrunning it.
std::string number_text(double value, const char* format = "%.4g") {
  if (!std::isfinite(value)) return "n/a";
  char text[48];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// At most `limit` bytes of `text`, cut between characters, with "..." when cut.
std::string shortened(std::string_view text, std::size_t limit) {
  // Returning here for texts that fit also guarantees that text[end] below is a valid index, since
  // from then on the size is greater than `limit`.
  if (text.size() <= limit) return std::string(text);
  // UTF-8 continuation bytes have the form 10xxxxxx, so the loop steps back until the first
  // dropped byte starts a character. With a limit of 400 and a three-byte character at bytes 399
  // to 401, `end` moves from 400 to 399 and the whole character is left out.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

bool is_web_address(std::string_view text) {
  auto starts = [&](std::string_view prefix) {
    return text.size() > prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
             return a == std::tolower(static_cast<unsigned char>(b));
           });
  };
  return starts("http://") || starts("https://");
}

// Uses the enumerator's numeric value as an index into the described variant names, so the values
// must run from 0 in the same order as that list.
std::string kind_name(fenmoor::JobArtifactKind kind) {
  return std::string(quillet::description_of<fenmoor::JobArtifactKind>().variants[static_cast<std::size_t>(kind)]);
}

// The singular is used for exactly 1; zero takes the plural, as in "0 jobs".
std::string plural(std::uint64_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// A missing count shows as "?", which keeps "not reported" distinct from a reported 0.
std::string count_text(const std::optional<std::uint32_t>& count) {
  return count ? std::to_string(*count) : std::string("?");
}

// Describes an evaluation result in one line of unescaped text, which the caller must escape. The
// casts view the result as its std::variant base, so the alternatives are picked by index: 0 is
// the feedback map, 1 the comparison with a reference model. Reordering the alternatives would
// break both accesses.
std::string result_text(const fenmoor::EvalResult& result) {
  if (const auto* feedback = std::get_if<0>(&static_cast<const fenmoor::EvalResult::variant&>(result))) {
    std::string text;
    // The separator is added once `text` has content, so two keys give "a: 3 accepted, 1 rejected;
    // b: 2 accepted, 0 rejected" with nothing leading or trailing. An empty map leaves `text`
    // empty and is reported as "no feedback".
    for (const auto& [key, counts] : *feedback)
      text += (text.empty() ? "" : "; ") + key + ": " + std::to_string(counts.accepted) + " accepted, " +
              std::to_string(counts.rejected) + " rejected";
    return text.empty() ? "no feedback" : text;
  }
  // std::get throws std::bad_variant_access if the variant does not hold alternative 1.
  const auto& comparison = std::get<1>(static_cast<const fenmoor::EvalResult::variant&>(result));
  return "against " + comparison.ref_model + ": " + plural(comparison.result.wins, "win", "wins") + ", " +
         plural(comparison.result.ties, "tie", "ties") + ", " + plural(comparison.result.looses, "loss", "losses");
}

// A chaining writer that appends to a string owned by the caller, which must outlive it. The split
// between raw and text is what keeps reported strings from being read as markup.
class Page {
 public:
  explicit Page(std::string& out) : out_(out) {}

  // Appends without escaping: meant for literals, formatted numbers and markup built here. Strings
  // from the snapshot go through text or address.
  Page& raw(std::string_view text) {
    out_ += text;
    return *this;
  }
  // Escapes quotes as well as angle brackets and ampersands, so the result also fits inside a
  // quoted attribute value.
  Page& text(std::string_view text) {
    out_ += html_escape(text);
    return *this;
  }
  // A link for http and https addresses, plain text for anything else.
  Page& address(std::string_view address) {
    // Both branches escape the address. In the link it appears twice, once inside the quoted href,
    // where an unescaped quote would end the attribute early.
    if (!is_web_address(address)) return raw("<code>").text(address).raw("</code>");
    return raw("<a href=\"").text(address).raw("\" rel=\"noreferrer\">").text(address).raw("</a>");
  }

 private:
  std::string& out_;
};

// Shows what is known of a stage's progress. With neither count there is just a note; a positive
// total adds a bar; a percentage needs both counts. A total of 100 without a processed count gives
// an empty bar and "? / 100".
void render_progress(Page& page, const StageView& stage) {
  if (!stage.processed && !stage.total) {
    page.raw("<span class=\"small\">no count reported</span>");
    return;
  }
  // A total of 0 gets no bar here and no percentage below, which also avoids dividing by zero.
  if (stage.total && *stage.total > 0) {
    // Clamps the bar alone, since its value may not exceed its max. With 120 processed of 100 the
    // bar is full, while the text still reads "120 / 100" and "120%".
    std::uint32_t value = std::min(stage.processed.value_or(0), *stage.total);
    page.raw("<progress value=\"" + std::to_string(value) + "\" max=\"" + std::to_string(*stage.total) + "\">")
        .raw("</progress>");
  }
  page.raw("<span class=\"count\">" + count_text(stage.processed) + " / " + count_text(stage.total) + "</span>");
  if (stage.total && *stage.total > 0 && stage.processed) {
    double percent = 100.0 * static_cast<double>(*stage.processed) / static_cast<double>(*stage.total);
    page.raw("<span class=\"pct\">" + number_text(percent, "%.0f") + "%</span>");
  }
}

void render_stages(Page& page, const JobView& job) {
  if (job.stages.empty()) return;
  // The columns that only some stages fill are left out when none does.
  bool links = false, checkpoints = false, results = false;
  // This pass has to finish before the header is written, because the header and all rows use the
  // same three flags. A row without a value still writes an empty cell, which keeps the columns
  // aligned.
  for (const auto& stage : job.stages) {
    links = links || stage.monitoring_link.has_value();
    checkpoints = checkpoints || !stage.checkpoints.empty();
    results = results || stage.result.has_value();
  }
  page.raw("<h4>Stages</h4><table class=\"stages\"><thead><tr><th>#</th><th>Stage</th><th>Kind</th><th>Progress</th>")
      .raw(links ? "<th>Monitoring</th>" : "")
      .raw(checkpoints ? "<th>Checkpoints</th>" : "")
      .raw(results ? "<th>Result</th>" : "")
      .raw("</tr></thead><tbody>");
  // Counts registered stages only. A registered, an unregistered and another registered stage are
  // shown as 1, a dash and 2.
  std::size_t number = 0;
  for (const auto& stage : job.stages) {
    page.raw("<tr class=\"stage\"><td class=\"num\">")
        .raw(stage.registered ? std::to_string(++number) : std::string("&ndash;"))
        .raw("</td><td class=\"stage-name\">")
        .text(stage.key);
    if (stage.key.empty()) page.raw("<span class=\"small\">(no name)</span>");
    if (!stage.registered) page.raw(" <span class=\"small\">(not registered)</span>");
    page.raw("</td><td>");
    // A stage with no kind yet is shown as waiting.
    if (stage.kind) page.text(*stage.kind);
    else page.raw("<span class=\"badge waiting\">waiting</span>");
    page.raw("</td><td class=\"progress\">");
    render_progress(page, stage);
    page.raw("</td>");
    if (links) {
      page.raw("<td>");
      if (stage.monitoring_link) page.address(*stage.monitoring_link);
      page.raw("</td>");
    }
    if (checkpoints) {
      page.raw("<td>");
      for (std::size_t i = 0; i < stage.checkpoints.size(); ++i)
        page.raw(i ? "<br>" : "").raw("<code>").text(stage.checkpoints[i]).raw("</code>");
      page.raw("</td>");
    }
    if (results) {
      page.raw("<td>");
      if (stage.result) page.text(result_text(*stage.result));
      page.raw("</td>");
    }
    page.raw("</tr>");
  }
  page.raw("</tbody></table>");
}

void render_errors(Page& page, const JobView& job) {
  if (job.errors.empty()) return;
  // Errors not listed are those already dropped plus the kept ones beyond the display limit. With
  // 70 kept and 10 dropped, the heading says 80, this is 20 + 10 = 30, and 50 are listed. The size
  // check keeps the unsigned subtraction from wrapping.
  std::uint64_t hidden = job.errors_dropped + (job.errors.size() > errors_shown ? job.errors.size() - errors_shown : 0);
  page.raw("<h4>Errors (" + std::to_string(job.errors.size() + job.errors_dropped) + ")</h4>");
  if (hidden > 0) page.raw("<p class=\"meta\">" + plural(hidden, "earlier error", "earlier errors") + " not shown</p>");
  page.raw("<ol class=\"errors\">");
  // Starts at the last `errors_shown` entries and keeps their stored order: 70 errors start at
  // index 20, 10 errors at index 0. Taking the minimum first keeps the subtraction from going
  // below zero.
  for (std::size_t i = job.errors.size() - std::min(job.errors.size(), errors_shown); i < job.errors.size(); ++i) {
    const auto& error = job.errors[i];
    page.raw("<li><span class=\"small\">").text(rfc3339(error.received)).raw("</span><pre>").text(error.error)
        .raw("</pre></li>");
  }
  page.raw("</ol>");
}

// Writes a table row per artifact; a missing address or metadata leaves its cell blank so the
// later columns stay in place.
void render_artifacts(Page& page, const JobView& job) {
  if (job.artifacts.empty()) return;
  page.raw("<h4>Artifacts</h4><table class=\"artifacts\"><thead><tr><th>Id</th><th>Name</th><th>Kind</th>"
           "<th>Address</th><th>Metadata</th><th>Registered</th></tr></thead><tbody>");
  for (const auto& view : job.artifacts) {
    const auto& artifact = view.artifact;
    page.raw("<tr><td><code>").text(artifact.id).raw("</code></td><td>").text(artifact.name).raw("</td><td>")
        .text(kind_name(artifact.kind)).raw("</td><td>");
    if (artifact.uri) page.address(*artifact.uri);
    page.raw("</td><td>");
    // Shortening comes before escaping: the limit then counts original bytes, and the cut cannot
    // fall inside an escape sequence.
    if (artifact.metadata) page.raw("<code>").text(shortened(*artifact.metadata, metadata_shown)).raw("</code>");
    page.raw("</td><td class=\"small\">").text(rfc3339(view.received)).raw("</td></tr>");
  }
  page.raw("</tbody></table>");
}

// Writes one job's card: a summary line, then stages, errors and artifacts. Those three write
// nothing when their list is empty, so no bare headings appear.
void render_job(Page& page, const JobView& job) {
  page.raw("<article class=\"job\"><h3>Job <code>").text(job.id).raw("</code></h3><p class=\"meta\">")
      .text(plural(job.reports, "report", "reports") + ", the first " + rfc3339(job.first_report) + ", the latest " +
            rfc3339(job.last_report) + "; from session" + (job.sessions.size() == 1 ? " " : "s "));
  for (std::size_t i = 0; i < job.sessions.size(); ++i) page.raw(i ? ", " : "").raw("<code>").text(job.sessions[i]).raw("</code>");
  page.raw("</p>");
  render_stages(page, job);
  render_errors(page, job);
  render_artifacts(page, job);
  page.raw("</article>");
}

// A figure each optimiser step reports, charted per model.
struct StepSeries {
  // The caption, name, class and colour are written to the page unescaped, so they must be
  // literals that are valid as markup.
  const char* caption;  // "Loss of <tag> per optimiser step"
  const char* name;     // as the step's metrics call it
  const char* css;      // the figure's class; the line's is this + "-line"
  const char* colour;
  double LossPoint::*value;
};
// The member pointer selects the LossPoint field to plot, which lets one function draw both
// charts. Another chart takes another constant like these and a call in render_models.
constexpr StepSeries loss_series{"Loss", "loss", "loss", "#2f6fdf", &LossPoint::loss};
constexpr StepSeries grad_norm_series{"Gradient norm (before clipping)", "grad_norm", "grad-norm", "#c2571a",
                                      &LossPoint::grad_norm};

// One figure of each kept step, as a line over the steps in the order they were taken.
void render_step_chart(Page& page, const ModelView& model, const StepSeries& series) {
  auto value = [&](const LossPoint& point) { return point.*series.value; };
  std::vector<LossPoint> points;
  // Rounds up, so up to 1000 losses give a stride of 1 and all are kept. With 1500 the stride is
  // 2: the 750 even indices are kept, plus index 1499, because the newest step is always included.
  // With no losses the stride is 0, but the loop does not run, so there is no modulo by zero.
  std::size_t stride = (model.losses.size() + chart_points - 1) / chart_points;
  for (std::size_t i = 0; i < model.losses.size(); ++i)
    if (i % stride == 0 || i + 1 == model.losses.size()) points.push_back(model.losses[i]);
  // Starting from opposite infinities means `low` stays infinite when no finite value is found,
  // which the check below relies on. The range comes from the thinned points, so it fits what is
  // drawn.
  double low = std::numeric_limits<double>::infinity(), high = -low;
  for (const auto& point : points)
    if (std::isfinite(value(point))) {
      low = std::min(low, value(point));
      high = std::max(high, value(point));
    }
  // Also covers an empty loss list, which would otherwise reach losses.back() further down.
  if (!std::isfinite(low)) return;  // not one finite value to draw
  // Adds 6% of the range above and below. A flat series has no range, so it gets a tenth of its
  // magnitude, at least 0.5: a constant 2.0 is drawn on an axis from 1.5 to 2.5. The padding also
  // keeps y_of from dividing by zero.
  double pad = high - low > 1e-12 ? (high - low) * 0.06 : std::max(std::abs(high) * 0.1, 0.5);
  low -= pad;
  high += pad;

  // The margins leave a plot area of 568 by 174. Width and height are repeated as literals in the
  // svg tag below and must be changed together with it.
  constexpr double width = 640, height = 220, left = 58, right = 14, top = 12, bottom = 34;
  constexpr double plot_width = width - left - right, plot_height = height - top - bottom;
  // Points are spaced evenly by index, not by step number. A single point goes to the middle, x =
  // 342, since the general formula would divide by zero.
  auto x_of = [&](std::size_t i) {
    return points.size() == 1 ? left + plot_width / 2
                              : left + plot_width * static_cast<double>(i) / static_cast<double>(points.size() - 1);
  };
  // SVG's y axis points down, so the scale is flipped: `high` maps to 12, the top of the plot, and
  // `low` to 186, its bottom.
  auto y_of = [&](double loss) { return top + plot_height * (high - loss) / (high - low); };
  auto at = [](double value) { return number_text(value, "%.1f"); };

  // Read from the full list; the thinning keeps that same entry, so the caption agrees with the
  // end of the chart. If its value is not finite, the caption says "n/a".
  const LossPoint& last = model.losses.back();
  page.raw("<figure class=\"" + std::string(series.css) + "\"><figcaption>" + series.caption + " of <code>")
      .text(model.tag).raw("</code> per optimiser step: ")
      .text(plural(model.steps, "step", "steps") + ", the latest " + number_text(value(last)) + " at step " +
            std::to_string(last.step))
      .raw("</figcaption>");
  page.raw("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"640\" height=\"220\" viewBox=\"0 0 640 220\" "
           "role=\"img\" aria-label=\"" + std::string(series.name) + " per optimiser step\">");
  page.raw("<rect x=\"" + at(left) + "\" y=\"" + at(top) + "\" width=\"" + at(plot_width) + "\" height=\"" +
           at(plot_height) + "\" fill=\"#fafbfc\" stroke=\"#e4e7ec\"/>");
  // Five grid lines with labels, evenly spaced over the padded range: k = 0 is at y = 186, k = 2
  // at 99 and k = 4 at 12. The labels therefore show axis values, not recorded ones.
  for (int k = 0; k <= 4; ++k) {
    double loss = low + (high - low) * k / 4;
    double y = y_of(loss);
    page.raw("<line x1=\"" + at(left) + "\" x2=\"" + at(left + plot_width) + "\" y1=\"" + at(y) + "\" y2=\"" + at(y) +
             "\" stroke=\"#eceef2\"/>");
    page.raw("<text x=\"" + at(left - 6) + "\" y=\"" + at(y + 4) + "\" text-anchor=\"end\">" + number_text(loss) +
             "</text>");
  }
  page.raw("<text x=\"" + at(left) + "\" y=\"" + at(height - 16) + "\" text-anchor=\"start\">step " +
           std::to_string(points.front().step) + "</text>");
  // With a single point the first and last step are the same, so the second label is left out.
  if (points.size() > 1)
    page.raw("<text x=\"" + at(left + plot_width) + "\" y=\"" + at(height - 16) + "\" text-anchor=\"end\">step " +
             std::to_string(points.back().step) + "</text>");
  page.raw("<text x=\"" + at(left + plot_width / 2) + "\" y=\"" + at(height - 3) +
           "\" text-anchor=\"middle\">optimiser step</text>");

  // Non-finite values are skipped but keep their place on the x axis: if the middle one of three
  // points is NaN, a straight line joins the outer two across the gap.
  std::string line;
  for (std::size_t i = 0; i < points.size(); ++i)
    if (std::isfinite(value(points[i]))) line += (line.empty() ? "" : " ") + at(x_of(i)) + "," + at(y_of(value(points[i])));
  page.raw("<polyline class=\"" + std::string(series.css) + "-line\" fill=\"none\" stroke=\"" + series.colour +
           "\" stroke-width=\"2\" stroke-linejoin=\"round\" points=\"" + line + "\"/>");
  // Markers are drawn for short series only, where they do not merge into the line. They also make
  // a lone point visible, as a polyline with one point draws nothing.
  if (points.size() <= 60)
    for (std::size_t i = 0; i < points.size(); ++i)
      if (std::isfinite(value(points[i])))
        page.raw("<circle cx=\"" + at(x_of(i)) + "\" cy=\"" + at(y_of(value(points[i]))) + "\" r=\"2.5\" fill=\"" +
                 series.colour + "\"/>");
  page.raw("</svg></figure>");
}

// Writes the table of models first and the charts in a second loop, because figures cannot sit
// between table rows. The step count is left blank for a model that is not trainable.
void render_models(Page& page, const SessionView& session) {
  if (session.models.empty()) return;
  page.raw("<h4>Models</h4><table class=\"models\"><thead><tr><th>Tag</th><th>Path</th><th>State</th>"
           "<th>Trainable</th><th>Scalar head</th><th>Tokens in</th><th>Tokens out</th><th>Tokens trained</th>"
           "<th>Optimiser steps</th></tr></thead><tbody>");
  for (const auto& model : session.models) {
    page.raw("<tr class=\"model\"><td><code>").text(model.tag).raw("</code></td><td><code>").text(model.source)
        .raw("</code><br><span class=\"small\">").text(model.description).raw("</span></td><td>")
        .raw(model.live ? "<span class=\"badge live\">live</span>" : "<span class=\"badge freed\">freed</span>")
        .raw("</td><td>").raw(model.trainable ? "yes" : "no").raw("</td><td>").raw(model.scalar_head ? "yes" : "no")
        .raw("</td><td class=\"num\">" + std::to_string(model.stats.input_tokens) + "</td><td class=\"num\">" +
             std::to_string(model.stats.output_tokens) + "</td><td class=\"num\">" +
             std::to_string(model.stats.trained_tokens) + "</td><td class=\"num\">" +
             (model.trainable ? std::to_string(model.steps) : std::string()) + "</td></tr>");
  }
  page.raw("</tbody></table>");
  for (const auto& model : session.models)
    if (!model.losses.empty()) {
      render_step_chart(page, model, loss_series);
      render_step_chart(page, model, grad_norm_series);
    }
}

// `ended` is optional, and its presence alone decides between the live and ended badge and whether
// an end time is shown.
void render_session(Page& page, const SessionView& session) {
  page.raw("<article class=\"session\"><h3>Session <code>").text(session.id).raw("</code>")
      .raw(session.ended ? "<span class=\"badge ended\">ended</span>" : "<span class=\"badge live\">live</span>")
      .raw("</h3><p class=\"meta\">")
      .text("from " + session.peer + ", started " + rfc3339(session.started) +
            (session.ended ? ", ended " + rfc3339(*session.ended) : std::string()))
      .raw("</p>");
  render_models(page, session);
  page.raw("</article>");
}

// A missing value becomes null, not an omitted key, so readers of the JSON find the same keys on
// all entries.
Json optional_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }
Json optional_json(const std::optional<std::uint32_t>& count) { return count ? Json(*count) : Json(nullptr); }

// Serializes with quillet and parses the text back, so the value is embedded as nested JSON
// instead of a quoted string, with the field names quillet writes. Json::parse throws if that text
// is not valid JSON.
template <class T>
Json wire_json(const T& value) {
  return Json::parse(quillet::json::to_string(value));
}

// Builds one session with all its kept loss points, without the thinning used for the charts. Loss
// and gradient norm become null when not finite, as JSON has no NaN or infinity.
Json session_json(const SessionView& session) {
  // Created explicitly as an array, as are the other lists here: a default-constructed value is
  // null, so an empty list would be written as null instead of [].
  Json models = Json::array();
  for (const auto& model : session.models) {
    Json steps = Json::array();
    for (const auto& point : model.losses)
      steps.push_back({{"step", point.step},
                       {"loss", std::isfinite(point.loss) ? Json(point.loss) : Json(nullptr)},
                       {"grad_norm", std::isfinite(point.grad_norm) ? Json(point.grad_norm) : Json(nullptr)}});
    // nlohmann reads a braced list as an object when all its elements are pairs starting with a
    // string. An entry that breaks this pattern would silently turn the whole thing into an array.
    models.push_back({
        {"tag", model.tag},
        {"path", model.source},
        {"description", model.description},
        {"live", model.live},
        {"trainable", model.trainable},
        {"scalar_head", model.scalar_head},
        {"tokens", {{"input", model.stats.input_tokens},
                    {"output", model.stats.output_tokens},
                    {"trained", model.stats.trained_tokens}}},
        {"optimiser_steps", model.steps},
        {"losses", std::move(steps)},
    });
  }
  return {
      {"id", session.id},
      {"peer", session.peer},
      {"started", rfc3339(session.started)},
      {"ended", session.ended ? Json(rfc3339(*session.ended)) : Json(nullptr)},
      {"models", std::move(models)},
  };
}

// Builds one job with all its kept errors and full artifacts; the page's display limits do not
// apply here.
Json job_json(const JobView& job) {
  Json stages = Json::array();
  for (const auto& stage : job.stages) {
    stages.push_back({
        {"stage_key", stage.key},
        {"registered", stage.registered},
        {"kind", optional_json(stage.kind)},
        {"processed_num_samples", optional_json(stage.processed)},
        {"tot_num_samples", optional_json(stage.total)},
        {"monitoring_link", optional_json(stage.monitoring_link)},
        {"checkpoints", stage.checkpoints},
        {"result", stage.result ? wire_json(*stage.result) : Json(nullptr)},
        {"updates", stage.updates},
        {"updated", stage.updated ? Json(rfc3339(*stage.updated)) : Json(nullptr)},
    });
  }
  Json errors = Json::array();
  for (const auto& error : job.errors)
    errors.push_back({{"error", error.error}, {"session", error.session}, {"received", rfc3339(error.received)}});
  Json artifacts = Json::array();
  for (const auto& view : job.artifacts) {
    // The serialized artifact must be a JSON object, because the session and receipt time are
    // added as further keys beside its own fields. They would replace fields of the same name.
    Json artifact = wire_json(view.artifact);
    artifact["session"] = view.session;
    artifact["received"] = rfc3339(view.received);
    artifacts.push_back(std::move(artifact));
  }
  return {
      {"job_id", job.id},
      {"sessions", job.sessions},
      {"reports", job.reports},
      {"kept_reports", job.kept_reports},
      {"first_report", rfc3339(job.first_report)},
      {"last_report", rfc3339(job.last_report)},
      {"stages", std::move(stages)},
      {"errors", std::move(errors)},
      {"errors_dropped", job.errors_dropped},
      {"artifacts", std::move(artifacts)},
  };
}

}  // namespace

// Replaces the characters that are special in HTML text and quoted attributes. It makes a single
// pass, so ampersands it writes are not escaped again, but calling it on already escaped text
// would escape twice.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Working byte by byte does not harm UTF-8, as all bytes of a multi-byte character are 0x80 or
  // above and match none of the cases.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      // HTML does not allow a NUL character, so it is replaced by U+FFFD, written here as its
      // three UTF-8 bytes.
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

// Builds the whole page from one snapshot; `now` is passed in and used for the "updated" time
// alone.
std::string monitor_page_html(const MonitorSnapshot& snapshot, SystemClock::time_point now) {
  std::string out;
  out.reserve(16384);
  Page page(out);
  // The live totals are counted up front because the header that shows them is written before any
  // session.
  std::size_t live_sessions = 0, live_models = 0;
  for (const auto& session : snapshot.sessions) {
    if (!session.ended) ++live_sessions;
    for (const auto& model : session.models) live_models += model.live ? 1 : 0;
  }
  page.raw("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta http-equiv=\"refresh\" content=\"2\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>orvel-local monitor</title><style>")
      .raw(style)
      .raw("</style></head><body><header><h1>orvel-local</h1><p>")
      .text(plural(live_sessions, "live session", "live sessions") + ", " +
            plural(live_models, "live model", "live models") + ", " + plural(snapshot.jobs.size(), "job", "jobs"))
      .raw(" &middot; ")
      .text("updated " + rfc3339(now))
      .raw("</p></header><main>");
  // Shown only when there are no jobs either; otherwise an empty section is simply left out.
  if (snapshot.sessions.empty() && snapshot.jobs.empty()) page.raw("<p class=\"empty\">No sessions yet.</p>");
  if (!snapshot.jobs.empty()) {
    page.raw("<section id=\"jobs\"><h2>Jobs</h2>");
    for (const auto& job : snapshot.jobs) render_job(page, job);
    page.raw("</section>");
  }
  if (!snapshot.sessions.empty()) {
    page.raw("<section id=\"sessions\"><h2>Sessions</h2>");
    // Newest first: the session a reader just started is at the top, whatever ran before it.
    for (auto it = snapshot.sessions.rbegin(); it != snapshot.sessions.rend(); ++it) render_session(page, *it);
    page.raw("</section>");
  }
  page.raw("</main></body></html>\n");
  return out;
}

// Lists sessions and jobs in snapshot order, whereas the page shows sessions in reverse.
std::string monitor_state_json(const MonitorSnapshot& snapshot) {
  Json sessions = Json::array();
  for (const auto& session : snapshot.sessions) sessions.push_back(session_json(session));
  Json jobs = Json::array();
  for (const auto& job : snapshot.jobs) jobs.push_back(job_json(job));
  Json state = {{"sessions", std::move(sessions)}, {"jobs", std::move(jobs)}};
  // An indent of -1 gives compact output on one line, and non-ASCII text is written as it is. The
  // replace handler turns invalid UTF-8 into U+FFFD; the default handler would throw, and one bad
  // byte in a string would cost the whole document.
  return state.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace orvel_local
