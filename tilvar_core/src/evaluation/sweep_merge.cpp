#include "tilvar_core/evaluation/sweep_merge.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <string_view>
#include <utility>

#include "qjson/canonical_json.h"
#include "tilvar_core/documents/round_merge.h"
#include "tilvar_core/evaluation/engine_commands.h"
#include "tilvar_core/evaluation/universe_evaluation.h"
#include "tilvar_core/rules/evaluation.h"
#include "tilvar_core/rules/score_order.h"
#include "tilvarscript_cuda_engine/sweep.h"

namespace tilvar {

namespace tce = tilvarscript_cuda_engine;
using qjson::Value;
namespace keys = sweep_answer_keys;

namespace {

std::string text_of(const Value& value) { return qjson::canonical_json::write(value); }

std::string text_of_member(const qjson::Object& members, std::string_view key) {
  const auto found = members.find(key);
  return found == members.end() ? std::string("absent") : text_of(found->second);
}

std::string range_text(const SweepRange& range) {
  std::string text(1, '[');
  text.append(std::to_string(range.first)).append(", ").append(std::to_string(range.second));
  text.push_back(')');
  return text;
}

// Every shared member (inputs, benchmark, window times, the contract check's
// findings) is the first piece's.
tl::expected<void, std::string> check_inputs(const std::vector<SweepPiece>& pieces) {
  const SweepPiece& first = pieces.front();
  for (const SweepPiece& piece : pieces) {
    std::vector<std::string> names;
    for (const auto& [key, value] : piece.answer.shared) names.push_back(key);
    for (const auto& [key, value] : first.answer.shared) names.push_back(key);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const std::string& key : names) {
      const std::string mine = text_of_member(piece.answer.shared, key);
      const std::string theirs = text_of_member(first.answer.shared, key);
      if (mine != theirs) {
        return tl::unexpected(check_failure(
            piece.label, kCheckSweepInputs,
            key + " is " + mine + " where " + first.label + " has " + theirs +
                ": the answers are not of one sweep (contract, bars and their window, fee, "
                "series and universe)"));
      }
    }
    if (piece.answer.top != first.answer.top) {
      const auto top = [](const std::optional<std::uint64_t>& k) {
        return k ? std::to_string(*k) : std::string("null");
      };
      return tl::unexpected(check_failure(piece.label, kCheckSweepTop,
                                          "top is " + top(piece.answer.top) + " where " +
                                              first.label + " has " + top(first.answer.top)));
    }
  }
  return {};
}

struct OwnedRange {
  SweepRange range;
  std::size_t piece = 0;
};

// The union of the pieces' ranges, apart and ascending, adjacent ones joined;
// fails on an overlap, and on a gap unless gaps are allowed.
tl::expected<std::vector<SweepRange>, std::string> covered_ranges(
    const std::vector<SweepPiece>& pieces, bool allow_gaps) {
  std::vector<OwnedRange> all;
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    for (const SweepRange& range : pieces[p].answer.ranges) all.push_back({range, p});
  }
  std::sort(all.begin(), all.end(),
            [](const OwnedRange& a, const OwnedRange& b) { return a.range.first < b.range.first; });
  std::vector<SweepRange> covered;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i > 0 && all[i].range.first < all[i - 1].range.second) {
      return tl::unexpected(check_failure(pieces[all[i].piece].label, kCheckSweepRanges,
                                          "its range " + range_text(all[i].range) + " overlaps " +
                                              range_text(all[i - 1].range) + " of " +
                                              pieces[all[i - 1].piece].label));
    }
    if (!covered.empty() && covered.back().second == all[i].range.first) {
      covered.back().second = all[i].range.second;
    } else {
      covered.push_back(all[i].range);
    }
  }
  if (covered.size() > 1 && !allow_gaps) {
    return tl::unexpected(check_failure(
        "sweep", kCheckSweepRanges,
        "the answers leave " + range_text({covered[0].second, covered[1].first}) +
            " uncovered: add the answer of that range, or give --allow-gaps to merge the ranges "
            "they cover"));
  }
  return covered;
}

// The worker's rule over the union, from what each piece holds. A full list
// holds every candidate. A --top piece holds its K best: its best in rank
// order is the first of them, the first of its highest scores; the rule picks
// that over the whole union unless the union's first candidate scored NaN,
// which nothing replaces. So the rule is offered, in global-index order, that
// NaN first candidate when there is one and each piece's best number.
std::optional<std::uint64_t> best_of_tops(const std::vector<SweepPiece>& pieces) {
  std::vector<std::pair<std::uint64_t, double>> offered;
  const SweepPiece* lowest = &pieces.front();
  for (const SweepPiece& piece : pieces) {
    const SweepAnswer& answer = piece.answer;
    if (answer.ranges.front().first < lowest->answer.ranges.front().first) lowest = &piece;
    const SweepEntry& leader = answer.candidates.front();
    if (!std::isnan(leader.quality_score)) {
      offered.emplace_back(leader.global_index, leader.quality_score);
    }
  }
  const SweepAnswer& first = lowest->answer;
  if (first.best_global_index != first.candidates.front().global_index ||
      std::isnan(first.candidates.front().quality_score)) {
    // The piece's own rule kept its first candidate, whose score is NaN.
    offered.emplace_back(*first.best_global_index, std::nan(""));
  }
  std::sort(offered.begin(), offered.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  BestSelection selection;
  std::optional<std::uint64_t> best;
  for (const auto& [index, score] : offered) {
    if (selection.offer(score)) best = index;
  }
  return best;
}

}  // namespace

tl::expected<void, std::string> check_sweep_pieces(const std::vector<SweepPiece>& pieces,
                                                   const SweepMergeOptions& options) {
  if (pieces.empty()) return tl::unexpected(std::string("no sweep answers to merge"));
  if (auto inputs = check_inputs(pieces); !inputs) return inputs;
  auto covered = covered_ranges(pieces, options.allow_gaps);
  if (!covered) return tl::unexpected(std::move(covered.error()));
  return {};
}

tl::expected<Value, std::string> merge_sweep_answers(std::vector<SweepPiece> pieces,
                                                     const SweepMergeOptions& options) {
  if (auto checked = check_sweep_pieces(pieces, options); !checked) {
    return tl::unexpected(std::move(checked.error()));
  }
  auto covered = covered_ranges(pieces, options.allow_gaps);
  if (!covered) return tl::unexpected(std::move(covered.error()));

  const std::optional<std::uint64_t> top = pieces.front().answer.top;
  // A --top piece's best is read from its list before the lists are joined.
  std::optional<std::uint64_t> best = top ? best_of_tops(pieces) : std::nullopt;
  std::vector<SweepEntry> listed;
  std::uint64_t evaluated = 0;
  for (SweepPiece& piece : pieces) {
    evaluated += piece.answer.candidates_evaluated;
    for (SweepEntry& entry : piece.answer.candidates) listed.push_back(std::move(entry));
  }
  if (!top) {
    // Every candidate, in global-index order, and the worker's rule over them.
    std::sort(listed.begin(), listed.end(), [](const SweepEntry& a, const SweepEntry& b) {
      return a.global_index < b.global_index;
    });
    BestSelection selection;
    for (const SweepEntry& entry : listed) {
      if (selection.offer(entry.quality_score)) best = entry.global_index;
    }
  } else {
    // Each piece holds its K best, so the union's K best are among them.
    std::sort(listed.begin(), listed.end(), [](const SweepEntry& a, const SweepEntry& b) {
      return candidate_ranks_before(a.quality_score, a.global_index, b.quality_score,
                                    b.global_index);
    });
    if (listed.size() > *top) listed.resize(static_cast<std::size_t>(*top));
  }
  EvaluatedSweepParts parts{.inputs = std::move(pieces.front().answer.shared),
                            .ranges = std::move(*covered),
                            .top = top,
                            .candidates_evaluated = evaluated,
                            .best_global_index = best,
                            .candidates = {}};
  parts.candidates.reserve(listed.size());
  for (SweepEntry& entry : listed) parts.candidates.push_back(std::move(entry.entry));
  Value merged = evaluated_sweep_document(std::move(parts));
  seal_sweep_answer(merged);
  return merged;
}

namespace {

// What a member of the given input is called on the command line.
std::string_view option_of(std::string_view key) {
  if (key == keys::kContractSha256) return "the contract";
  if (key == keys::kBarsFingerprint) return "the bars";
  if (key == keys::kFeeBps) return "the fee";
  if (key == keys::kExternalSha256) return "the external series";
  return "the bars' window";
}

// `count` distinct positions below `size`, drawn with `seed`, ascending.
std::vector<std::size_t> sample_positions(std::size_t size, std::optional<std::size_t> count,
                                          std::uint64_t seed) {
  std::vector<std::size_t> positions(size);
  for (std::size_t i = 0; i < size; ++i) positions[i] = i;
  if (!count || *count >= size) return positions;
  std::mt19937_64 draw(seed);
  for (std::size_t i = 0; i < *count; ++i) {
    std::uniform_int_distribution<std::size_t> pick(i, size - 1);
    std::swap(positions[i], positions[pick(draw)]);
  }
  positions.resize(*count);
  std::sort(positions.begin(), positions.end());
  return positions;
}

struct Sampled {
  std::uint64_t global_index = 0;
  std::size_t piece = 0;
  std::size_t position = 0;  // in the piece's candidates
};

// The first member of `entry` that is not `expected`'s, with both texts.
std::string first_difference(const Value& entry, const Value& expected) {
  for (const char* key : {keys::kParams, keys::kQualityScore, keys::kMetrics}) {
    const std::string given = text_of(*entry.find(key));
    const std::string again = text_of(*expected.find(key));
    if (given != again) {
      return std::string(key) + " is " + given + " where evaluating it again gives " + again;
    }
  }
  return "it differs from its evaluation again";
}

}  // namespace

tl::expected<void, std::string> recompute_sweep_pieces(const std::vector<SweepPiece>& pieces,
                                                       const SweepRecomputeRequest& request) {
  if (pieces.empty()) return {};
  const Value& input = request.input;
  // Read as the sweep reads it; its universe and range are the answers'.
  auto read = read_sweep_input(input, SweepOptions{});
  if (!read) return tl::unexpected(std::move(read.error()));
  const qjson::Object& shared = pieces.front().answer.shared;
  const std::uint64_t universe = shared.at(keys::kUniverseSize).as_unsigned();
  const qjson::Object given = sweep_input_members({.contract = read->contract,
                                                   .bars = read->bars,
                                                   .fee_bps = read->fee_bps,
                                                   .from = read->window.first,
                                                   .to = read->window.second,
                                                   .external = input.find("external"),
                                                   .universe_size = universe});
  for (const char* key : {keys::kContractSha256, keys::kBarsFingerprint, keys::kFeeBps, keys::kFrom,
                          keys::kTo, keys::kExternalSha256}) {
    const std::string mine = text_of_member(given, key);
    const std::string theirs = text_of_member(shared, key);
    if (mine != theirs) {
      return tl::unexpected(check_failure("sweep", kCheckSweepRecompute,
                                          std::string(option_of(key)) +
                                              " given is not the answers': " + key + " is " + mine +
                                              " where the answers have " + theirs));
    }
  }
  const tce::TilvarScriptPlan* plan = &read->plan;

  std::vector<Sampled> sampled;
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    const std::vector<SweepEntry>& candidates = pieces[p].answer.candidates;
    for (std::size_t position :
         sample_positions(candidates.size(), request.per_piece, request.seed + p)) {
      sampled.push_back({candidates[position].global_index, p, position});
    }
  }
  std::sort(sampled.begin(), sampled.end(),
            [](const Sampled& a, const Sampled& b) { return a.global_index < b.global_index; });
  if (sampled.empty()) return {};

  // One walk of the universe, forward from sample to sample: straight there
  // when the universe takes every valid set, else walking through the picks.
  std::vector<tce::ParamGrid> grids;
  for (const tce::ParamSpec& spec : tce::select_sweep_params(*plan)) {
    grids.push_back({spec.name, tce::param_values(spec)});
  }
  if (grids.empty() || tce::candidate_universe_length(grids, universe) != universe) {
    return tl::unexpected(check_failure(
        "sweep", kCheckSweepRecompute,
        "the contract's grid does not hold the answers' universe of " + std::to_string(universe)));
  }
  tce::CandidateUniverseWalk walk(std::move(grids), universe);
  std::vector<tce::Candidate> candidates(sampled.size());
  for (std::size_t i = 0; i < sampled.size(); ++i) {
    walk.skip_to(sampled[i].global_index);
    if (!walk.advance()) {
      return tl::unexpected(check_failure(
          pieces[sampled[i].piece].label, kCheckSweepRecompute,
          "candidate " + std::to_string(sampled[i].global_index) + " is not in the universe"));
    }
    candidates[i].index = sampled[i].global_index;
    walk.current(candidates[i].params);
  }
  CandidateListSource source(candidates);
  auto evaluation = evaluate_universe({.plan = *plan,
                                       .candidates = source,
                                       .bars = read->bars,
                                       .fee_bps = read->fee_bps,
                                       .context = read->context ? &*read->context : nullptr,
                                       .threads = request.threads,
                                       .top = std::nullopt,
                                       .progress = {},
                                       .cancel = nullptr});
  if (!evaluation) return tl::unexpected(std::move(evaluation.error()));
  const std::string benchmark = text_of(Value::from_f64(evaluation->benchmark_return_pct));
  if (benchmark != text_of_member(shared, keys::kBenchmarkReturnPct)) {
    return tl::unexpected(check_failure("sweep", kCheckSweepRecompute,
                                        "benchmarkReturnPct is " +
                                            text_of_member(shared, keys::kBenchmarkReturnPct) +
                                            " where the bars give " + benchmark));
  }
  for (std::size_t i = 0; i < sampled.size(); ++i) {
    const Sampled& at = sampled[i];
    const Value& entry = pieces[at.piece].answer.candidates[at.position].entry;
    const Value again = outcome_to_json(evaluation->listed[i]);
    if (text_of(entry) != text_of(again)) {
      return tl::unexpected(check_failure(
          pieces[at.piece].label, kCheckSweepRecompute,
          "candidate " + std::to_string(at.global_index) + ": " + first_difference(entry, again)));
    }
  }
  return {};
}

}  // namespace tilvar
