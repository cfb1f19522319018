#include "pinned_loop.h"

#include <algorithm>
#include <cmath>

namespace tilvar_peers {
namespace {

constexpr double kGuard = 1e-12;
constexpr std::size_t kFirstBar = 55;

double nan_max(double a, double b) {
  if (std::isnan(b)) return a;
  if (std::isnan(a)) return b;
  return a < b ? b : a;
}

// Each bar's ema seeds afresh at the start of its window, as the engine's does.
std::vector<double> ema_series(const std::vector<PeerBar>& bars, std::uint64_t period) {
  std::vector<double> out(bars.size());
  const double alpha = 2.0 / (static_cast<double>(period) + 1.0);
  const double keep = 1.0 - alpha;
  for (std::size_t n = 0; n < bars.size(); ++n) {
    if (period > n + 1) {
      out[n] = bars[n].close;
      continue;
    }
    const std::size_t seed = n + 1 - period;
    double r = bars[seed].close;
    for (std::size_t j = seed + 1; j <= n; ++j) r = r * keep + bars[j].close * alpha;
    out[n] = r;
  }
  return out;
}

std::vector<double> rsi_series(const std::vector<PeerBar>& bars, std::uint64_t period) {
  std::vector<double> out(bars.size());
  const double len = static_cast<double>(period);
  for (std::size_t n = 0; n < bars.size(); ++n) {
    if (n < period) {
      out[n] = 50.0;
      continue;
    }
    double up = 0.0;
    double down = 0.0;
    for (std::size_t j = n + 1 - period; j <= n; ++j) {
      const double d = bars[j].close - bars[j - 1].close;
      if (d >= 0.0) {
        up += d;
      } else if (d < 0.0) {
        down += -d;
      }
    }
    const double avg_gain = up / len;
    const double avg_loss = nan_max(down / len, kGuard);
    out[n] = 100.0 - 100.0 / (avg_gain / avg_loss + 1.0);
  }
  return out;
}

double true_range(const std::vector<PeerBar>& bars, std::size_t j) {
  const double pc = j == 0 ? bars[0].close : bars[j - 1].close;
  const double hl = bars[j].high - bars[j].low;
  const double hc = std::fabs(bars[j].high - pc);
  const double lc = std::fabs(bars[j].low - pc);
  return nan_max(nan_max(hl, hc), lc);
}

std::vector<double> atr_series(const std::vector<PeerBar>& bars, std::uint64_t period) {
  std::vector<double> out(bars.size());
  out[0] = bars[0].high - bars[0].low;
  for (std::size_t n = 1; n < bars.size(); ++n) {
    const std::size_t start = period >= n + 1 ? 0 : n + 1 - period;
    double sum = 0.0;
    for (std::size_t j = start; j <= n; ++j) sum += true_range(bars, j);
    out[n] = sum / static_cast<double>(n + 1 - start);
  }
  return out;
}

}  // namespace

PeerSeries peer_series(const std::vector<PeerBar>& bars, const std::vector<Candidate>& candidates) {
  std::uint64_t longest = 1;
  for (const Candidate& c : candidates) longest = std::max({longest, c.fast, c.slow});
  std::vector<bool> used(longest + 1, false);
  for (const Candidate& c : candidates) used[c.fast] = used[c.slow] = true;
  PeerSeries out;
  out.ema.resize(longest + 1);
  for (std::uint64_t p = 1; p <= longest; ++p) {
    if (used[p]) out.ema[p] = ema_series(bars, p);
  }
  out.rsi14 = rsi_series(bars, 14);
  out.atr14 = atr_series(bars, 14);
  return out;
}

PeerResult run_peer(const std::vector<PeerBar>& bars, const PeerSeries& series,
                    const Candidate& candidate, double fee_bps, std::vector<PeerTrade>* log) {
  const double* fast = series.ema[candidate.fast].data();
  const double* slow = series.ema[candidate.slow].data();
  const double* rsi = series.rsi14.data();
  const double* atr = series.atr14.data();
  const double fee = fee_bps / 10000.0;
  const double threshold = candidate.rsi_threshold;
  const double take_profit = candidate.take_profit_pct;

  double cash = 10000.0;
  double units = 0.0;
  double entry_price = 0.0;
  std::size_t entry_index = 0;
  std::uint64_t held = 0;
  double high_mark = 0.0;
  double stop_atr = 0.0;
  double peak = cash;
  double max_dd = 0.0;
  std::uint64_t cooldown = 0;
  PeerResult result;

  const std::size_t n = bars.size();
  for (std::size_t i = kFirstBar; i < n; ++i) {
    const double c = bars[i].close;
    const std::uint64_t cd = cooldown;
    if (cooldown > 0) --cooldown;
    const double equity = cash + units * c;
    peak = nan_max(peak, equity);
    if (peak > 0.0) {
      const double dd = (peak - equity) / peak * 100.0;
      if (dd > max_dd) max_dd = dd;
    }
    if (units != 0.0) {
      ++held;
      const double r = (c - entry_price) / entry_price * 100.0;
      high_mark = high_mark <= 0.0 ? c : nan_max(high_mark, c);
      const double retreat = (high_mark - c) / high_mark * 100.0;
      const bool trailing = r > 0.0 && high_mark > 0.0 && retreat >= 1.5;
      int reason = -1;
      if (entry_price > kGuard && stop_atr > kGuard && c <= entry_price - 1.5 * stop_atr) {
        reason = static_cast<int>(Reason::StopLoss);
      } else if (r >= take_profit) {
        reason = static_cast<int>(Reason::TakeProfit);
      } else if (trailing) {
        reason = static_cast<int>(Reason::TrailingStop);
      } else if (held >= 72) {
        reason = static_cast<int>(Reason::Timeout);
      } else if (slow[i - 1] <= fast[i - 1] && slow[i] > fast[i]) {
        reason = static_cast<int>(Reason::Signal);
      }
      if (reason >= 0) {
        const double exit_price = c * (1.0 - fee);
        const double pnl = (exit_price - entry_price) / entry_price * 100.0;
        if (log != nullptr) {
          log->push_back(
              {entry_index, i, entry_price, exit_price, pnl, static_cast<Reason>(reason)});
        }
        ++result.trades;
        if (pnl > 0.0) ++result.wins;
        cash = cash + units * exit_price;
        units = 0.0;
        entry_price = 0.0;
        high_mark = 0.0;
        stop_atr = 0.0;
        held = 0;
        cooldown = 3;
      }
    }
    if (units == 0.0 && cash > 0.0 && cd == 0 && fast[i - 1] <= slow[i - 1] && fast[i] > slow[i] &&
        threshold > rsi[i]) {
      stop_atr = atr[i];
      const double alloc = 0.5 * cash;
      cash = cash - alloc;
      entry_price = c * (1.0 + fee);
      units = alloc / entry_price;
      high_mark = c;
      entry_index = i;
      held = 0;
    }
  }
  if (units != 0.0) {
    const double exit_price = bars[n - 1].close * (1.0 - fee);
    const double pnl = (exit_price - entry_price) / entry_price * 100.0;
    if (log != nullptr) {
      log->push_back({entry_index, n - 1, entry_price, exit_price, pnl, Reason::FinalClose});
    }
    ++result.trades;
    if (pnl > 0.0) ++result.wins;
    cash = cash + units * exit_price;
  }
  if (peak > 0.0) max_dd = nan_max(max_dd, (peak - cash) / peak * 100.0);
  result.cash = cash;
  result.max_drawdown_pct = max_dd;
  return result;
}

}  // namespace tilvar_peers
