// The faults found in the rows of an input, gathered so that one message names
// the first of them (up to kShownRowFaults) by row and column, with the count
// of all, instead of stopping at the first.
//
//   RowFaults faults;
//   faults.add("line 7, column Close", "\"abc\" is not a number");
//   faults.message();  // "line 7, column Close: \"abc\" is not a number"
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tilvar {

inline constexpr std::size_t kShownRowFaults = 10;

class RowFaults {
 public:
  // One fault at `where` ("line 7, column Close", "/bars/3/high"); past the
  // first kShownRowFaults only counted.
  void add(const std::string& where, const std::string& what);
  bool empty() const { return count_ == 0; }
  std::size_t count() const { return count_; }
  // The one fault, or "N faults in the bars (the first 10 shown): a; b; ...".
  std::string message() const;
  // Each shown fault, "where: what".
  const std::vector<std::string>& shown() const { return shown_; }

 private:
  std::vector<std::string> shown_;
  std::size_t count_ = 0;
};

}  // namespace tilvar
