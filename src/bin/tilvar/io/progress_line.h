// One self-redrawing progress line on standard error for long evaluations:
// candidates done of the total, the rate and the time left. By default it is
// drawn only when standard error is a terminal and the run has lasted a while,
// so pipelines and tests see nothing; --progress and --no-progress decide
// instead. The line is cleared when the run ends.
//
//   ProgressLine line("sweep", candidates.size(), ProgressMode::Auto);
//   line.update(done);  // from the evaluation's progress callback
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tilvar_core/evaluation/run_hooks.h"

namespace tilvar {

enum class ProgressMode : std::uint8_t { Auto, Always, Never };

class ProgressLine {
 public:
  ProgressLine(std::string_view label, std::uint64_t total, ProgressMode mode);
  ~ProgressLine();  // clears a drawn line
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void update(std::uint64_t done);
  // The same, for a run that tells its total as it goes (run_hooks.h).
  void update(std::uint64_t done, std::uint64_t total) {
    total_ = total;
    update(done);
  }

 private:
  std::string label_;
  std::uint64_t total_;
  bool enabled_;
  std::chrono::steady_clock::duration delay_;
  std::chrono::steady_clock::time_point started_;
  bool drawn_ = false;
};

// Hooks whose progress reports draw `line`: the line must outlive the run.
RunHooks progress_hooks(ProgressLine& line);

// The mode --progress and --no-progress choose: absent, drawn on a terminal.
ProgressMode progress_mode(std::optional<bool> shown);

// "12,345 of 19,635 candidates, 4,560/s, 2 s left" (the rate and time once
// something is done).
std::string progress_text(std::uint64_t done, std::uint64_t total, double elapsed_seconds);

}  // namespace tilvar
