// The compiled-in market dataset: 1000 ten-minute bars embedded in the worker by
// the build (from fixtures/market_bars.json), both as its text and as the bars the
// build read from that text. Before any backtest the bars' count and fingerprint
// are checked against the pinned dataset identity, and bars 0 to 799, the
// training window, are cut and fingerprinted for the receipt.
//
//   auto dataset = load_embedded_dataset();  // "embedded dataset identity drifted"
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "tilvarscript_cuda_engine/model.h"

namespace tilvar {

inline constexpr std::size_t kDatasetBarCount = 1000;
inline constexpr std::size_t kTrainingStartInclusive = 0;
inline constexpr std::size_t kTrainingEndExclusive = 800;

struct TrainingDataset {
  std::vector<tilvarscript_cuda_engine::Bar> training_bars;  // bars 0 to 799
  std::string training_fingerprint;
};

// The text of the embedded dataset, exactly the bytes of the committed fixture.
std::string_view embedded_market_bars_text();

// The bars of the embedded dataset, read from that text by the build with
// bars_from_json; equal to bars_from_json(embedded_market_bars_text()).
std::vector<tilvarscript_cuda_engine::Bar> embedded_market_bars();

// Bars 0 to 799 of a dataset of at least 800 bars (an owned copy) and their
// fingerprint.
TrainingDataset cut_training_window(std::span<const tilvarscript_cuda_engine::Bar> bars);

// Parses `text` as the bar list, requires exactly 1000 bars whose fingerprint is
// `pinned_fingerprint`, and cuts the training window.
[[nodiscard]] tl::expected<TrainingDataset, std::string> load_dataset(
    std::string_view text, std::string_view pinned_fingerprint);

// The embedded bars under the checks of load_dataset: exactly 1000 bars whose
// fingerprint is the pinned dataset fingerprint, then the training window.
[[nodiscard]] tl::expected<TrainingDataset, std::string> load_embedded_dataset();

}  // namespace tilvar
