// The synthetic market the worker's dataset is made of: 1000 ten-minute bars in
// four regimes (a slow fall, a steep rise, an oscillation, a slow rise), with a
// step down on every 17th bar and a volume spike on every 41st. Every value is an
// IEEE double computed in exactly the order written in the source, so the bars
// (and with them the pinned dataset fingerprint) come out the same on every
// machine with the same C library sine.
#pragma once

#include <string>
#include <vector>

#include "tilvarscript_cuda_engine/model.h"

namespace fixtures {

inline constexpr int kBarCount = 1000;

std::vector<tilvarscript_cuda_engine::Bar> synthetic_market_bars();

// The dataset text: "[" on the first line, one bar object per line (members in
// the order timestamp, open, high, low, close, volume; every number in the
// canonical float text), "," after each bar but the last, then "]" and a line feed.
std::string market_bars_text(const std::vector<tilvarscript_cuda_engine::Bar>& bars);

}  // namespace fixtures
