#include "tilvar_core/requests/bar_time_members.h"

namespace tilvar {

namespace tce = tilvarscript_cuda_engine;

namespace {

qjson::Value time_of(std::span<const tce::Bar> bars, std::size_t index) {
  return index < bars.size() ? qjson::Value(*bars[index].timestamp) : qjson::Value();
}

}  // namespace

bool bars_carry_times(std::span<const tce::Bar> bars) {
  for (const tce::Bar& bar : bars) {
    if (!bar.timestamp) return false;
  }
  return !bars.empty();
}

std::optional<qjson::Value> window_times(std::span<const tce::Bar> bars, std::size_t begin,
                                         std::size_t end) {
  if (begin >= end || !bars_carry_times(bars)) return std::nullopt;
  return qjson::Value(qjson::Array{time_of(bars, begin), time_of(bars, end - 1)});
}

std::optional<qjson::Value> trade_times(std::span<const tce::Bar> bars,
                                        const std::vector<tce::Trade>& trades) {
  if (!bars_carry_times(bars)) return std::nullopt;
  qjson::Array times;
  times.reserve(trades.size());
  for (const tce::Trade& trade : trades) {
    qjson::Object pair;
    pair.emplace("entryTime", time_of(bars, trade.entry_index));
    pair.emplace("exitTime", time_of(bars, trade.exit_index));
    times.emplace_back(std::move(pair));
  }
  return qjson::Value(std::move(times));
}

}  // namespace tilvar
