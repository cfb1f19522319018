// The pinned contract's strategy written by hand, as a user who needs only this
// one strategy would write it: an EMA crossover filtered by RSI, a take profit in
// percent, a stop 1.5 ATR below the entry, a 1.5 % trailing stop, a 72-bar
// timeout, a reversal exit on the opposite crossing and a 3-bar cooldown, half
// the cash per entry. Its indicator series are computed once for all
// candidates, then each candidate is one pass over the bars. It is a yardstick
// for the range kernel (scripts/bench-kernel), checked against the engine, not a
// second engine: it knows nothing but this contract.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tilvar_peers {

struct PeerBar {
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
};

// One point of the pinned sweep.
struct Candidate {
  std::uint64_t fast = 0;
  std::uint64_t slow = 0;
  double rsi_threshold = 0.0;
  double take_profit_pct = 0.0;
};

enum class Reason : std::uint8_t {
  TakeProfit,
  StopLoss,
  TrailingStop,
  Timeout,
  Signal,
  FinalClose
};

struct PeerTrade {
  std::size_t entry_index = 0;
  std::size_t exit_index = 0;
  double entry_price = 0.0;
  double exit_price = 0.0;
  double pnl_pct = 0.0;
  Reason reason = Reason::FinalClose;
};

// What a grid keeps of each candidate: the unrounded final cash and drawdown,
// the trade and win counts.
struct PeerResult {
  double cash = 0.0;
  double max_drawdown_pct = 0.0;
  std::uint64_t trades = 0;
  std::uint64_t wins = 0;
};

// The indicator series the candidates read: ema of every period from 1 to the
// largest asked for, rsi(14) and atr(14).
struct PeerSeries {
  std::vector<std::vector<double>> ema;  // ema[p][i]
  std::vector<double> rsi14;
  std::vector<double> atr14;
};

PeerSeries peer_series(const std::vector<PeerBar>& bars, const std::vector<Candidate>& candidates);

// One candidate over the bars; `log`, when given, receives its trades.
PeerResult run_peer(const std::vector<PeerBar>& bars, const PeerSeries& series,
                    const Candidate& candidate, double fee_bps, std::vector<PeerTrade>* log);

}  // namespace tilvar_peers
