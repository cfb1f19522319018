// A typed view of one walk-forward document, read once with its checks: the
// schema, the fingerprint over the body, and every member the readers use
// present and of its kind (counts, reals or null, windows in order, curve
// points inside their test window). The report draws from the view and looks
// no key up of its own.
//
//   auto view = read_walk_forward_view(document);
//   for (const FoldView& fold : view->folds) use(fold.best_index, fold.test_return);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "qjson/value.h"

namespace tilvar_cli {

struct FoldView {
  std::uint64_t fold = 0;
  std::uint64_t train_begin = 0, train_end = 0, test_begin = 0, test_end = 0;
  std::uint64_t best_index = 0;
  std::vector<std::pair<std::string, double>> params;  // the chosen set; NaN for null
  double train_return = 0.0, test_return = 0.0;        // percent; NaN when null
  double train_score = 0.0, test_score = 0.0;
  std::uint64_t test_trades = 0;
  std::vector<std::pair<std::uint64_t, double>> curve;  // (bar, equity), not empty
};

struct WalkForwardView {
  std::string id;
  std::uint64_t train = 0, test = 0, universe = 0;
  std::vector<FoldView> folds;  // not empty
  double compounded = 0.0;      // NaN when null
  std::optional<double> efficiency;
};

// Fails with "not a walk-forward document ..." for another document, "...
// does not match its fingerprint", or "walk-forward document has no valid
// /pointer" naming the first member that is missing or of the wrong kind.
[[nodiscard]] tl::expected<WalkForwardView, std::string> read_walk_forward_view(
    const qjson::Value& document);

}  // namespace tilvar_cli
