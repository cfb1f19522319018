#include "tilvar_core/slice/dataset.h"

#include "tilvar_core/rules/pinned_identities.h"
#include "tilvarscript_cuda_engine/training_market_profile.h"

namespace tilvar {

namespace tce = tilvarscript_cuda_engine;

namespace {

constexpr std::string_view kFixtureInvalid = "embedded fixture is invalid: ";
constexpr std::string_view kIdentityDrifted = "embedded dataset identity drifted";

}  // namespace

TrainingDataset cut_training_window(std::span<const tce::Bar> bars) {
  std::vector<tce::Bar> training(bars.begin() + kTrainingStartInclusive,
                                 bars.begin() + kTrainingEndExclusive);
  std::string fingerprint = tce::fingerprint_market_bars(training);
  return TrainingDataset{.training_bars = std::move(training),
                         .training_fingerprint = std::move(fingerprint)};
}

namespace {

// The identity checks every dataset passes before its training window is cut.
tl::expected<TrainingDataset, std::string> checked_dataset(std::span<const tce::Bar> bars,
                                                           std::string_view pinned_fingerprint) {
  if (bars.size() != kDatasetBarCount) return tl::unexpected(std::string(kIdentityDrifted));
  if (tce::fingerprint_market_bars(bars) != pinned_fingerprint) {
    return tl::unexpected(std::string(kIdentityDrifted));
  }
  return cut_training_window(bars);
}

}  // namespace

tl::expected<TrainingDataset, std::string> load_dataset(std::string_view text,
                                                        std::string_view pinned_fingerprint) {
  auto bars = tce::bars_from_json(text);
  if (!bars) return tl::unexpected(std::string(kFixtureInvalid) + bars.error());
  return checked_dataset(*bars, pinned_fingerprint);
}

tl::expected<TrainingDataset, std::string> load_embedded_dataset() {
  return checked_dataset(embedded_market_bars(), pinned::kDatasetFingerprintSha256);
}

}  // namespace tilvar
