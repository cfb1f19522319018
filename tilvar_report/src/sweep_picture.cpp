#include "tilvar_report/sweep_picture.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "tilvar_core/documents/failure_document.h"
#include "tilvar_core/documents/receipt_view.h"
#include "tilvar_core/documents/round_merge.h"
#include "tilvar_core/documents/sweep_answer.h"
#include "tilvar_core/documents/sweep_answer_view.h"
#include "tilvar_core/documents/walk_forward_keys.h"
#include "tilvar_core/evaluation/round_verdict.h"
#include "tilvar_report/heatmap_panel.h"
#include "tilvar_report/report_data.h"
#include "tilvar_report/report_labels.h"
#include "tilvar_report/report_layout.h"
#include "tilvar_report/report_markup.h"
#include "tilvar_report/report_table.h"

namespace tilvar {

using qjson::Value;
namespace keys = sweep_answer_keys;

namespace {

// ---------------------------------------------------------------------------
// Data: the answer's shape, then the points the panels draw.

struct ListedSweep {
  std::vector<CandidateView> candidates;  // borrowed from the document, in its order
  std::uint64_t evaluated = 0;
  std::optional<std::uint64_t> best_global_index;
  double benchmark = 0.0;  // NaN when null
  std::optional<std::pair<std::string, std::string>> window_times;
};

tl::unexpected<std::string> not_an_answer(const std::string& why) {
  return tl::unexpected("not an evaluated tilvar sweep answer: " + why);
}

// The documents of the tool's other kinds, named with the picture that draws them.
std::optional<std::string> other_kind(std::string_view schema) {
  if (schema == kResponseSchema) {
    return "it is a worker response; draw responses with tilvar report --out FILE "
           "RESPONSE_FILE...";
  }
  if (schema == kWalkForwardSchema) {
    return "it is a walk-forward document; draw it with tilvar report --walk-forward FILE";
  }
  if (schema == kVerdictSchema) {
    return "it is a round verdict; draw it with tilvar report --verdict FILE RESPONSE_FILE...";
  }
  if (schema == kRoundResultSchema) return "it is a round result, not a sweep answer";
  return std::nullopt;
}

bool real_or_null(const Value* value) {
  return value != nullptr && (value->is_number() || value->is_null());
}

std::string at(std::size_t k, std::string_view member) {
  return "/candidates/" + std::to_string(k) + "/" + std::string(member);
}

tl::expected<CandidateView, std::string> read_candidate(const Value& entry, std::size_t k,
                                                        const Value& first) {
  if (!entry.is_object())
    return not_an_answer("/candidates/" + std::to_string(k) + " is not an object");
  const Value* index = entry.find(keys::kGlobalIndex);
  if (index == nullptr || index->kind() != qjson::Kind::Unsigned) {
    return not_an_answer(at(k, keys::kGlobalIndex) + " is not a whole number");
  }
  const Value* params = entry.find(keys::kParams);
  if (params == nullptr || !params->is_array()) {
    return not_an_answer(at(k, keys::kParams) + " is not a list");
  }
  for (const Value& pair : params->as_array()) {
    if (!pair.is_array() || pair.as_array().size() != 2 || !pair.as_array()[0].is_string() ||
        !real_or_null(&pair.as_array()[1])) {
      return not_an_answer(at(k, keys::kParams) + " holds an entry that is not [name, number]");
    }
  }
  // The heatmap and the table read every candidate under the first one's names.
  const qjson::Array& names = first.find(keys::kParams)->as_array();
  bool same = names.size() == params->as_array().size();
  for (std::size_t i = 0; same && i < names.size(); ++i) {
    same = names[i].as_array()[0] == params->as_array()[i].as_array()[0];
  }
  if (!same)
    return not_an_answer(at(k, keys::kParams) +
                         " names other parameters than the first candidate's");
  const Value* score = entry.find(keys::kQualityScore);
  const Value* metrics = entry.find(keys::kMetrics);
  if (score == nullptr || metrics == nullptr) {
    return not_an_answer(
        "it is a listing of candidates without scores; evaluate them with tilvar sweep "
        "CONTRACT_FILE --universe N --bars BARS_FILE --fee-bps N");
  }
  if (!real_or_null(score))
    return not_an_answer(at(k, keys::kQualityScore) + " is not a number or null");
  if (!metrics->is_object()) return not_an_answer(at(k, keys::kMetrics) + " is not an object");
  for (std::string_view count : receipt_keys::kSummaryCounts) {
    const Value* value = metrics->find(count);
    if (value == nullptr || value->kind() != qjson::Kind::Unsigned) {
      return not_an_answer(at(k, keys::kMetrics) + "/" + std::string(count) +
                           " is not a whole number");
    }
  }
  for (std::string_view real : receipt_keys::kSummaryReals) {
    if (!real_or_null(metrics->find(real))) {
      return not_an_answer(at(k, keys::kMetrics) + "/" + std::string(real) +
                           " is not a number or null");
    }
  }
  return CandidateView{.record = &entry,
                       .global_index = index->as_unsigned(),
                       .score = score->is_null() ? std::nan("") : score->number_as_f64(),
                       .params = &params->as_array(),
                       .training_metrics = metrics};
}

// The answer's shape: what the picture reads, present and of its kind.
tl::expected<ListedSweep, std::string> read_listed_sweep(const Value& document) {
  if (!document.is_object()) return not_an_answer("the document is not a JSON object");
  if (const Value* schema = document.find("schema")) {
    if (!schema->is_string()) return not_an_answer("its schema is not a string");
    if (auto kind = other_kind(schema->as_string())) return not_an_answer(*kind);
    if (schema->as_string() != kSweepAnswerSchema) {
      return not_an_answer("its schema is " + std::string(schema->as_string()));
    }
  }
  const Value* ok = document.find(keys::kOk);
  if (ok == nullptr || !(*ok == Value(true))) return not_an_answer("its ok is not true");
  const Value* candidates = document.find(keys::kCandidates);
  if (candidates == nullptr || !candidates->is_array()) {
    return not_an_answer("it has no candidates list");
  }
  const qjson::Array& list = candidates->as_array();
  if (list.empty()) return not_an_answer("it lists no candidate: there is nothing to draw");
  if (list.front().is_object() && list.front().find(keys::kParams) != nullptr &&
      list.front().find(keys::kParams)->is_array() &&
      list.front().find(keys::kParams)->as_array().empty()) {
    return not_an_answer("its candidates have no parameters: there is no heatmap to draw");
  }
  ListedSweep sweep;
  for (std::size_t k = 0; k < list.size(); ++k) {
    auto candidate = read_candidate(list[k], k, list.front());
    if (!candidate) return tl::unexpected(std::move(candidate.error()));
    sweep.candidates.push_back(*candidate);
  }
  const Value* evaluated = document.find(keys::kCandidatesEvaluated);
  if (evaluated == nullptr || evaluated->kind() != qjson::Kind::Unsigned ||
      evaluated->as_unsigned() < list.size()) {
    return not_an_answer("its candidatesEvaluated is not a whole number of at least the " +
                         std::to_string(list.size()) + " listed");
  }
  sweep.evaluated = evaluated->as_unsigned();
  const Value* best = document.find(keys::kBestGlobalIndex);
  if (best == nullptr || !(best->is_null() || best->kind() == qjson::Kind::Unsigned)) {
    return not_an_answer("its bestGlobalIndex is not a whole number or null");
  }
  if (!best->is_null()) sweep.best_global_index = best->as_unsigned();
  const Value* benchmark = document.find(keys::kBenchmarkReturnPct);
  if (!real_or_null(benchmark))
    return not_an_answer("its benchmarkReturnPct is not a number or null");
  sweep.benchmark = benchmark->is_null() ? std::nan("") : benchmark->number_as_f64();
  if (const Value* times = document.find("windowTimes")) {
    if (!times->is_array() || times->as_array().size() != 2 || !times->as_array()[0].is_string() ||
        !times->as_array()[1].is_string()) {
      return not_an_answer("its windowTimes is not a [first, last] pair of times");
    }
    sweep.window_times.emplace(times->as_array()[0].as_string(), times->as_array()[1].as_string());
  }
  std::vector<std::uint64_t> indices;
  for (const CandidateView& c : sweep.candidates) indices.push_back(c.global_index);
  std::sort(indices.begin(), indices.end());
  if (std::adjacent_find(indices.begin(), indices.end()) != indices.end()) {
    return not_an_answer("it lists a global index twice");
  }
  return sweep;
}

// The points in the answer's order, the best the one bestGlobalIndex names.
SweepData sweep_data(const ListedSweep& sweep) {
  SweepData data;
  for (const CandidateView& candidate : sweep.candidates) {
    data.points.push_back(Point{candidate.global_index, 0, candidate.score,
                                classify_score(candidate.score), &candidate});
    data.universe = std::max(data.universe, candidate.global_index + 1);
  }
  for (const Value& pair : *sweep.candidates.front().params) {
    data.names.emplace_back(pair.as_array()[0].as_string());
  }
  for (std::size_t i = 0; i < data.points.size(); ++i) {
    if (sweep.best_global_index && data.points[i].global_index == *sweep.best_global_index) {
      data.best = i;
    }
  }
  return data;
}

// "19,635".
std::string grouped(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

// What was listed: "the 10 best of 19,635" for a --top answer, else "all 100",
// and of a range that does not start the universe "all 4 (60 to 63)".
std::string listed_text(const ListedSweep& sweep) {
  if (sweep.candidates.size() < sweep.evaluated) {
    return "the " + grouped(sweep.candidates.size()) + " best of " + grouped(sweep.evaluated);
  }
  std::string text =
      sweep.evaluated == 1 ? std::string("the one") : "all " + grouped(sweep.evaluated);
  std::uint64_t first = sweep.candidates.front().global_index;
  std::uint64_t last = first;
  for (const CandidateView& candidate : sweep.candidates) {
    first = std::min(first, candidate.global_index);
    last = std::max(last, candidate.global_index);
  }
  if (first > 0) text += " (" + grouped(first) + " to " + grouped(last) + ")";
  return text;
}

// "Parameter sweep of 19,635 candidates: the 10 best listed".
std::string picture_title(const ListedSweep& sweep) {
  const std::string count =
      grouped(sweep.evaluated) + (sweep.evaluated == 1 ? " candidate" : " candidates");
  if (sweep.candidates.size() < sweep.evaluated) {
    return "Parameter sweep of " + count + ": the " + grouped(sweep.candidates.size()) +
           " best listed";
  }
  const std::string listed = listed_text(sweep);
  const std::size_t range = listed.find(" (");
  return "Parameter sweep of " + count + (range == std::string::npos ? "" : listed.substr(range));
}

// The histogram of the ranked scores; the others are counted apart.
struct Distribution {
  ScoreRange range;
  std::vector<std::uint64_t> counts;  // per bin, low to high
  std::uint64_t no_trades = 0;
  std::uint64_t unscored = 0;
  std::uint64_t tallest = 0;
  double bin_width() const {
    return (range.hi - range.lo) / static_cast<double>(std::max<std::size_t>(counts.size(), 1));
  }
};

Distribution distribution(const SweepData& data) {
  Distribution d;
  std::vector<double> scores;
  for (const Point& point : data.points) {
    if (point.score_class == ScoreClass::NoTrades) ++d.no_trades;
    if (point.score_class == ScoreClass::Unscored) ++d.unscored;
    if (point.score_class == ScoreClass::Ranked) scores.push_back(point.score);
  }
  if (scores.empty()) return d;
  d.range = ranked_range(scores);
  const auto bins = static_cast<std::size_t>(
      std::clamp(std::ceil(2.0 * std::sqrt(static_cast<double>(scores.size()))), 1.0, 40.0));
  d.counts.assign(d.range.hi > d.range.lo ? bins : 1, 0);
  for (double s : scores) {
    const double t = d.range.position(s) * static_cast<double>(d.counts.size());
    const std::size_t bin =
        std::min(static_cast<std::size_t>(std::max(t, 0.0)), d.counts.size() - 1);
    ++d.counts[bin];
  }
  d.tallest = *std::max_element(d.counts.begin(), d.counts.end());
  return d;
}

// ---------------------------------------------------------------------------
// Layout: the round report's geometry; the distribution takes the place of
// its scores by global index.

const ReportGeometry& g = kGeometry;
constexpr double kTitleRoom = 1200.0;  // the widest a title line may run

// ---------------------------------------------------------------------------
// Markup.

std::string param_summary(const CandidateView& candidate) {
  std::string text;
  for (const Value& pair : *candidate.params) {
    const Value& value = pair.as_array()[1];
    text += (text.empty() ? "" : ", ") + std::string(pair.as_array()[0].as_string()) + " " +
            (value.is_number() ? display_number(value.number_as_f64()) : std::string("n/a"));
  }
  return text;
}

void draw_distribution(Svg& svg, const SweepData& data, const ListedSweep& sweep) {
  const Distribution d = distribution(data);
  const ScatterLayout l = scatter_layout(1);
  const double left = g.scatter_left;
  const double right = g.scatter_left + g.scatter_width;
  svg.raw("<g id=\"score-distribution\">\n");
  svg.text(left, g.panel_top - 28, "Quality scores of " + listed_text(sweep),
           "class=\"panel-title\"");
  const ValueScale counts{0.0, static_cast<double>(std::max<std::uint64_t>(d.tallest, 1)) * 1.08,
                          g.panel_top, l.plot_h};
  for (double tick : nice_ticks(0.0, counts.hi, 5)) {
    if (tick != std::floor(tick)) continue;  // counts are whole
    const double y = counts.y(tick);
    svg.line(left, y, right, y, "stroke=\"#e6e6e6\"");
    svg.text(left - 6, y + 4, display_number(tick), "class=\"tick\" text-anchor=\"end\"");
  }
  svg.line(left, l.bottom, right, l.bottom, "stroke=\"#555555\"");
  const auto x_of = [&](double score) {
    return left + g.scatter_width * (d.counts.size() == 1 ? 0.5 : d.range.position(score));
  };
  const double bin_px =
      g.scatter_width / static_cast<double>(std::max<std::size_t>(d.counts.size(), 1));
  for (std::size_t b = 0; b < d.counts.size(); ++b) {
    if (d.counts[b] == 0) continue;
    const double lo = d.range.lo + d.bin_width() * static_cast<double>(b);
    const double x = d.counts.size() == 1 ? left + g.scatter_width / 2 - 20
                                          : left + bin_px * static_cast<double>(b);
    const double w = d.counts.size() == 1 ? 40.0 : bin_px;
    const double y = counts.y(static_cast<double>(d.counts[b]));
    const double mid =
        (lo + d.bin_width() / 2.0 - d.range.lo) / std::max(d.range.hi - d.range.lo, 1e-300);
    svg.raw("<rect class=\"score-bin\" x=\"" + fixed(x + 0.5, 2) + "\" y=\"" + fixed(y, 2) +
            "\" width=\"" + fixed(std::max(w - 1.0, 0.5), 2) + "\" height=\"" +
            fixed(l.bottom - y, 2) + "\" " +
            attribute_fill(colour_for(d.counts.size() == 1 ? 0.5 : mid)) + "><title>" +
            grouped(d.counts[b]) + " with a score from " + short_number(lo) + " to " +
            short_number(lo + d.bin_width()) + "</title></rect>\n");
  }
  // The score axis: level ticks, every one kept clear of the one before.
  LabelPlacer placer(6.0);
  for (double tick : nice_ticks(d.range.lo, d.range.hi, 6)) {
    const double x = x_of(tick);
    const std::string label = short_number(tick);
    const Box box = level_box(x, l.bottom + 18, label, kTickPx, Anchor::Middle);
    if (d.counts.empty() || box.right > g.width - 4 || !placer.place(box)) continue;
    svg.line(x, l.bottom, x, l.bottom + 5, "stroke=\"#555555\"");
    svg.text(x, l.bottom + 18, label, "class=\"tick\" text-anchor=\"middle\"");
  }
  svg.text(left + g.scatter_width / 2, l.bottom + 38, "quality score",
           "class=\"axis-title\" text-anchor=\"middle\"");
  std::string apart;
  if (d.no_trades > 0) apart = grouped(d.no_trades) + " without a trade";
  if (d.unscored > 0) apart += (apart.empty() ? "" : ", ") + grouped(d.unscored) + " not scored";
  if (!apart.empty()) {
    svg.text(left, l.bottom + 58, "Not drawn: " + apart, "class=\"tick\" text-anchor=\"start\"");
  }
  if (data.best && data.points[*data.best].score_class == ScoreClass::Ranked) {
    const Point& best = data.points[*data.best];
    const double x = x_of(best.score);
    svg.line(x, g.panel_top - 4, x, l.bottom,
             "id=\"best-score\" stroke=\"" + std::string(kBestStroke) + "\" stroke-width=\"2\"");
    const bool near_right = x > right - 120;
    svg.text(
        x + (near_right ? -6 : 6), g.panel_top + 8,
        "best #" + std::to_string(best.global_index) + ": " + short_number(best.score),
        std::string("class=\"best-label\" text-anchor=\"") + (near_right ? "end" : "start") + "\"");
  }
  svg.raw("</g>\n");
}

std::string svg_picture(const SweepData& data, const ListedSweep& sweep, const Axes& axes) {
  Svg svg;
  svg.open(g.width, g.height, kSvgStyle);
  svg.text(24, 32, fit_text(picture_title(sweep), 20.0 * 1.12, kTitleRoom), "class=\"title\"");
  std::string subtitle;
  if (data.best) {
    const Point& best = data.points[*data.best];
    subtitle = "Best: candidate " + std::to_string(best.global_index) + ", score " +
               score_text(best.score, best.score_class) + "; " + param_summary(*best.candidate) +
               ". ";
  }
  subtitle += "Buy and hold " + percent_text(sweep.benchmark);
  if (sweep.window_times) {
    subtitle += ", bars " + time_label(sweep.window_times->first) + " to " +
                time_label(sweep.window_times->second);
  }
  svg.text(24, 54, fit_text(subtitle, 13.0, kTitleRoom), "class=\"subtitle\"");
  draw_heatmap(svg, heat_grid(data, axes), axes);
  draw_distribution(svg, data, sweep);
  svg.close();
  return svg.take();
}

std::string html_page(const SweepData& data, const ListedSweep& sweep, const Axes& axes) {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Parameter "
      "sweep: " +
      escape_xml(listed_text(sweep)) + "</title>\n" + std::string(kHtmlStyle) + "</head>\n<body>\n";
  page += svg_picture(data, sweep, axes);
  page +=
      "<p>Click a column heading to sort (numbers from the highest); the best candidate's row is "
      "in red.</p>\n<table class=\"sortable\" id=\"candidates\">\n<thead><tr>"
      "<th data-type=\"number\">global index</th>";
  for (const std::string& name : data.names) {
    page += "<th data-type=\"number\">" + escape_xml(name) + "</th>";
  }
  page += "<th data-type=\"number\">quality score</th>";
  for (const auto& [key, title] : kMetricColumns) {
    page += "<th data-type=\"number\">" + std::string(title) + "</th>";
  }
  page += "</tr></thead>\n<tbody>\n";
  for (std::size_t i = 0; i < data.points.size(); ++i) {
    const CandidateView& candidate = *data.points[i].candidate;
    page += data.best && *data.best == i ? "<tr class=\"best\">" : "<tr>";
    page += html_cell(Value::unsigned_integer(candidate.global_index));
    for (const qjson::Value& pair : *candidate.params) page += html_cell(pair.as_array()[1]);
    page += html_cell(*candidate.record->find(keys::kQualityScore));
    for (const auto& [key, title] : kMetricColumns)
      page += html_cell(*candidate.training_metrics->find(key));
    page += "</tr>\n";
  }
  page +=
      "</tbody>\n</table>\n<script>" + std::string(kSortScript) + "</script>\n</body>\n</html>\n";
  return page;
}

}  // namespace

tl::expected<void, std::string> check_sweep_answer_seal(const Value& answer) {
  // An answer of the form before the seal (no schema) is read as it is.
  if (!is_sweep_answer_document(answer)) return {};
  auto sealed = verify_sweep_answer_seal(answer);
  if (!sealed) return tl::unexpected(sealed.error().text());
  return {};
}

bool looks_like_sweep_answer(const Value& document) {
  if (!document.is_object()) return false;
  const Value* schema = document.find("schema");
  if (schema != nullptr && !(*schema == Value(kSweepAnswerSchema))) return false;
  const Value* candidates = document.find(keys::kCandidates);
  return candidates != nullptr && candidates->is_array();
}

tl::expected<RenderedReport, std::string> draw_sweep_picture(const Value& answer,
                                                             std::string_view label,
                                                             const std::optional<std::string>& x,
                                                             const std::optional<std::string>& y,
                                                             bool html) {
  auto sweep = read_listed_sweep(answer);
  if (!sweep) return tl::unexpected(std::string(label) + ": " + sweep.error());
  if (auto sealed = check_sweep_answer_seal(answer); !sealed) {
    return tl::unexpected(std::string(label) + ": " + sealed.error());
  }
  const SweepData data = sweep_data(*sweep);
  auto axes = choose_axes(data, x, y);
  if (!axes) return tl::unexpected(std::move(axes.error()));
  return RenderedReport{
      .text = html ? html_page(data, *sweep, *axes) : svg_picture(data, *sweep, *axes),
      .answer = {{"bestGlobalIndex", sweep->best_global_index
                                         ? Value::unsigned_integer(*sweep->best_global_index)
                                         : Value()},
                 {"candidates", Value::unsigned_integer(data.points.size())},
                 {"candidatesEvaluated", Value::unsigned_integer(sweep->evaluated)},
                 {"x", axes->x},
                 {"y", axes->y ? Value(*axes->y) : Value()}},
  };
}

}  // namespace tilvar
