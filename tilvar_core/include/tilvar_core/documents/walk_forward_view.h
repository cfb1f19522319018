// A typed view of one walk-forward document, read through one table of named
// checks run in order, as a receipt's are: walk-forward-envelope (an object of
// the schema, with its two seal members as strings), walk-forward-fingerprint
// (walkForwardFingerprintSha256 is the SHA-256 of the canonical text without the
// seal), walk-forward-id (walkForwardId is the one that fingerprint gives) and
// walk-forward-members (every member the readers use present and of its kind:
// counts, reals or null, windows in order, curve points inside their test
// window). They stop at the first failure, which names the check; the list of
// passed checks is the list of those that ran. The report draws from the view
// and looks no key up of its own.
//
//   auto verified = verify_walk_forward(document);
//   if (!verified) puts(verified.error().text().c_str());  // "check walk-forward-id failed: ..."
//   for (const FoldView& fold : verified->view.folds) use(fold.best_index, fold.test_return);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "qjson/value.h"
#include "tilvar_core/documents/receipt_verify.h"

namespace tilvar {

struct FoldView {
  std::uint64_t fold = 0;
  std::uint64_t train_begin = 0, train_end = 0, test_begin = 0, test_end = 0;
  std::uint64_t best_index = 0;
  std::vector<std::pair<std::string, double>> params;  // the chosen set; NaN for null
  double train_return = 0.0, test_return = 0.0;        // percent; NaN when null
  double train_score = 0.0, test_score = 0.0;
  std::uint64_t train_trades = 0, test_trades = 0;
  std::vector<std::pair<std::uint64_t, double>> curve;  // (bar, equity), not empty
  std::optional<std::string> test_first_time{};         // when the bars carry times
};

struct WalkForwardView {
  std::string id;
  std::uint64_t train = 0, test = 0, universe = 0;
  std::vector<FoldView> folds;  // not empty
  double compounded = 0.0;      // NaN when null
  std::optional<double> efficiency;
};

// The names of the checks, in the order they run.
inline constexpr const char* kCheckWalkForwardEnvelope = "walk-forward-envelope";
inline constexpr const char* kCheckWalkForwardFingerprint = "walk-forward-fingerprint";
inline constexpr const char* kCheckWalkForwardId = "walk-forward-id";
inline constexpr const char* kCheckWalkForwardMembers = "walk-forward-members";

struct VerifiedWalkForward {
  std::vector<std::string> checks;  // the names of the checks that ran, in order
  WalkForwardView view;
};

[[nodiscard]] tl::expected<VerifiedWalkForward, CheckFailure> verify_walk_forward(
    const qjson::Value& document);

}  // namespace tilvar
