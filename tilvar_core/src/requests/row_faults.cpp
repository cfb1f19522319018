#include "tilvar_core/requests/row_faults.h"

namespace tilvar {

void RowFaults::add(const std::string& where, const std::string& what) {
  ++count_;
  if (shown_.size() < kShownRowFaults) shown_.push_back(where + ": " + what);
}

std::string RowFaults::message() const {
  if (count_ == 1) return shown_.front();
  std::string text = std::to_string(count_) + " faults in the bars";
  if (count_ > shown_.size()) text += " (the first " + std::to_string(shown_.size()) + " shown)";
  text += ": ";
  for (std::size_t i = 0; i < shown_.size(); ++i) {
    if (i > 0) text += "; ";
    text += shown_[i];
  }
  return text;
}

}  // namespace tilvar
