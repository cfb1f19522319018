// Indicator series for the candidate-range kernel: the value of one indicator
// with fixed settings at every bar of a bar list, computed once and shared by
// every candidate that reads it. Each value equals, bit for bit, what the
// indicator library returns for that bar: where the library's value is the state
// of one running pass (rma, vwap, obv, windows still growing from bar 0) the
// builder runs that pass once; where it restarts a window at every bar (ema's
// seed, every sum re-added oldest to newest) the builder computes each bar with
// the library's own formula, which costs the window's length per bar. So every
// builder is linear in the number of bars for fixed settings; a window as long
// as the bar list itself (a period of the bar count or more, cut to the bars
// that exist) makes those re-added windows cost bars x bars, except where the
// window still grows from bar 0 (wma, hma's two wma lines, atr, vwap, obv), whose
// value there is the running state. A sum re-added oldest to newest cannot be
// replaced by a sliding sum without changing its last bit, so those stay so.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

#include "cpu/program.h"
#include "tilvarscript_cuda_engine/cpu/external.h"
#include "tilvarscript_cuda_engine/cpu/indicators.h"

namespace tilvarscript_cuda_engine::cpu::series {

// One value per bar of `bars`.
std::vector<double> build(const program::SeriesSpec& spec, Bars bars,
                          const ExternalSeriesContext* context);

// The series of one range, each built on first use. Addresses stay valid for the
// cache's lifetime.
class Cache {
 public:
  Cache(Bars bars, const ExternalSeriesContext* context) : bars_(bars), context_(context) {}

  const double* get(const program::SeriesSpec& spec);
  std::size_t size() const { return series_.size(); }

 private:
  Bars bars_;
  const ExternalSeriesContext* context_;
  std::map<program::SeriesSpec, std::unique_ptr<std::vector<double>>> series_;
};

}  // namespace tilvarscript_cuda_engine::cpu::series
