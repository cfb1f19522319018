// The range kernel beside the hand-written loop of the pinned contract, over
// the contract's every valid sweep point and the 800 training bars, on one
// thread. scripts/bench-kernel runs it, with the numba loop, in turn.
//
//   peer_bench check         the C++ loop against the kernel, every candidate, trades included
//   peer_bench kernel [REPS] microseconds per candidate, the median of REPS runs (default 5)
//   peer_bench cpp [REPS]    the same for the C++ loop (indicator series included)
//   peer_bench export FILE   the bars, the candidates and the engine's results, for numba_loop.py
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "pinned_loop.h"
#include "tilvarscript_cuda_engine/cpu/range_kernel.h"
#include "tilvarscript_cuda_engine/parser.h"
#include "tilvarscript_cuda_engine/sweep.h"

namespace {

namespace engine = tilvarscript_cuda_engine;
using tilvar_peers::Candidate;
using tilvar_peers::PeerBar;
using tilvar_peers::PeerResult;
using tilvar_peers::PeerTrade;
using tilvar_peers::Reason;

constexpr double kFeeBps = 10.0;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Pinned {
  std::vector<engine::Bar> training;
  std::vector<engine::TilvarScriptPlan> applied;
  std::vector<PeerBar> bars;
  std::vector<Candidate> candidates;
};

double value_of(const engine::ParamSet& set, std::string_view name) {
  for (const auto& [key, value] : set) {
    if (key == name) return value;
  }
  std::fprintf(stderr, "the pinned sweep has no parameter %s\n", std::string(name).c_str());
  std::exit(1);
}

Pinned load() {
  Pinned out;
  const std::string root = TILVAR_SOURCE_DIR;
  const engine::TilvarScriptPlan plan =
      *engine::parse_tilvarscript_plan(read_file(root + "/fixtures/contract.tilvar"));
  const std::vector<engine::Bar> bars =
      *engine::bars_from_json(read_file(root + "/fixtures/market_bars.json"));
  out.training.assign(bars.begin(), bars.begin() + 800);
  std::vector<engine::ParamGrid> grids;
  for (const engine::ParamSpec& spec : engine::select_sweep_params(plan)) {
    grids.push_back(engine::ParamGrid{std::string(*engine::canonical_sweep_param_name(spec.name)),
                                      engine::param_values(spec)});
  }
  engine::PlanApplier applier(plan);
  for (const engine::ParamSet& set : engine::collect_variant_params(grids, ~std::uint64_t{0})) {
    out.applied.push_back(applier.apply(set));
    out.candidates.push_back({static_cast<std::uint64_t>(value_of(set, "fast")),
                              static_cast<std::uint64_t>(value_of(set, "slow")),
                              value_of(set, "rsiThreshold"), value_of(set, "takeProfitPct")});
  }
  for (const engine::Bar& bar : out.training) out.bars.push_back({bar.high, bar.low, bar.close});
  return out;
}

double round2(double x) { return std::round(x * 100.0) / 100.0; }

std::string_view reason_text(Reason reason) {
  switch (reason) {
    case Reason::TakeProfit:
      return "take_profit";
    case Reason::StopLoss:
      return "stop_loss";
    case Reason::TrailingStop:
      return "trailing_stop";
    case Reason::Timeout:
      return "timeout";
    case Reason::Signal:
      return "signal";
    case Reason::FinalClose:
      return "final_close";
  }
  return "";
}

bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Empty when the loop's candidate agrees with the engine's metrics.
std::string disagreement(const engine::BacktestMetrics& m, const PeerResult& r,
                         const std::vector<PeerTrade>& log) {
  if (!same_bits(m.equity_final, round2(r.cash))) return "equity_final";
  if (!same_bits(m.max_drawdown_pct, round2(r.max_drawdown_pct))) return "max_drawdown_pct";
  if (m.trades != r.trades || m.trade_log.size() != log.size()) return "trades";
  for (std::size_t k = 0; k < log.size(); ++k) {
    const engine::Trade& t = m.trade_log[k];
    const PeerTrade& p = log[k];
    if (t.side != "long" || t.entry_index != p.entry_index || t.exit_index != p.exit_index ||
        !same_bits(t.entry_price, p.entry_price) || !same_bits(t.exit_price, p.exit_price) ||
        !same_bits(t.pnl_pct, p.pnl_pct) || t.reason != reason_text(p.reason)) {
      return "trade " + std::to_string(k);
    }
  }
  return {};
}

std::vector<engine::BacktestMetrics> run_kernel(const Pinned& p) {
  return *engine::cpu::run_candidate_range(
      {.plans = p.applied, .bars = p.training, .fee_bps = kFeeBps});
}

int check(const Pinned& p) {
  const std::vector<engine::BacktestMetrics> all = run_kernel(p);
  const tilvar_peers::PeerSeries series = tilvar_peers::peer_series(p.bars, p.candidates);
  std::uint64_t trades = 0;
  for (std::size_t k = 0; k < p.candidates.size(); ++k) {
    std::vector<PeerTrade> log;
    const PeerResult r = tilvar_peers::run_peer(p.bars, series, p.candidates[k], kFeeBps, &log);
    const std::string wrong = disagreement(all[k], r, log);
    if (!wrong.empty()) {
      std::fprintf(stderr, "candidate %zu: the C++ loop and the engine differ in %s\n", k,
                   wrong.c_str());
      return 1;
    }
    trades += r.trades;
  }
  std::printf("the C++ loop agrees with the engine on all %zu candidates (%llu trades)\n",
              p.candidates.size(), static_cast<unsigned long long>(trades));
  return 0;
}

template <typename Work>
double median_us_per_candidate(const Pinned& p, int reps, Work work) {
  std::vector<double> times;
  work();  // warm caches and the allocator
  for (int r = 0; r < reps; ++r) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const auto end = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::micro>(end - start).count() /
                    static_cast<double>(p.candidates.size()));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The same work as the numba loop: the series, then every candidate's pass,
// keeping what a grid keeps of each.
std::vector<PeerResult> run_cpp(const Pinned& p) {
  const tilvar_peers::PeerSeries series = tilvar_peers::peer_series(p.bars, p.candidates);
  std::vector<PeerResult> out(p.candidates.size());
  for (std::size_t k = 0; k < p.candidates.size(); ++k) {
    out[k] = tilvar_peers::run_peer(p.bars, series, p.candidates[k], kFeeBps, nullptr);
  }
  return out;
}

// Candidates whose trades the numba loop must reproduce one by one.
constexpr std::size_t kTraced[] = {0, 1, 17, 4321, 9817, 12345, 19634};

int export_case(const Pinned& p, const char* path) {
  const std::vector<engine::BacktestMetrics> all = run_kernel(p);
  std::FILE* out = std::fopen(path, "w");
  if (out == nullptr) {
    std::fprintf(stderr, "cannot write %s\n", path);
    return 1;
  }
  std::fprintf(out, "fee %a\nbars %zu\n", kFeeBps, p.bars.size());
  for (const PeerBar& b : p.bars) std::fprintf(out, "%a %a %a\n", b.high, b.low, b.close);
  std::fprintf(out, "candidates %zu\n", p.candidates.size());
  for (std::size_t k = 0; k < p.candidates.size(); ++k) {
    const Candidate& c = p.candidates[k];
    const engine::BacktestMetrics& m = all[k];
    std::fprintf(out, "%llu %llu %a %a %a %a %llu\n", static_cast<unsigned long long>(c.fast),
                 static_cast<unsigned long long>(c.slow), c.rsi_threshold, c.take_profit_pct,
                 m.equity_final, m.max_drawdown_pct, static_cast<unsigned long long>(m.trades));
  }
  std::fprintf(out, "traced %zu\n", std::size(kTraced));
  for (const std::size_t k : kTraced) {
    std::fprintf(out, "candidate %zu %zu\n", k, all[k].trade_log.size());
    for (const engine::Trade& t : all[k].trade_log) {
      std::fprintf(out, "%llu %llu %a %a %a %s\n", static_cast<unsigned long long>(t.entry_index),
                   static_cast<unsigned long long>(t.exit_index), t.entry_price, t.exit_price,
                   t.pnl_pct, t.reason.c_str());
    }
  }
  return std::fclose(out) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const Pinned p = load();
  const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  if (mode == "check") return check(p);
  if (mode == "export" && argc > 2) return export_case(p, argv[2]);
  if (mode == "kernel") {
    std::printf("%.4f\n", median_us_per_candidate(p, reps, [&] { (void)run_kernel(p); }));
    return 0;
  }
  if (mode == "cpp") {
    std::printf("%.4f\n", median_us_per_candidate(p, reps, [&] { (void)run_cpp(p); }));
    return 0;
  }
  std::fprintf(stderr, "usage: peer_bench check | kernel [REPS] | cpp [REPS] | export FILE\n");
  return 2;
}
