#include "tilvar_core/documents/receipt_view.h"

namespace tilvar {

std::optional<double> CandidateView::param(std::string_view name) const {
  for (const qjson::Value& pair : *params) {
    if (pair.as_array()[0].as_string() == name && pair.as_array()[1].is_number()) {
      return pair.as_array()[1].number_as_f64();
    }
  }
  return std::nullopt;
}

std::uint64_t CandidateView::closed_trades() const {
  return training_metrics->find(receipt_keys::kClosedTrades)->as_unsigned();
}

}  // namespace tilvar
