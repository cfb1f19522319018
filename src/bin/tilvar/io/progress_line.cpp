#include "io/progress_line.h"

#include <unistd.h>

#include <cmath>

#include "io/streams.h"

namespace tilvar {

namespace {

// A run shorter than this never draws unless asked to.
constexpr auto kAutoDelay = std::chrono::milliseconds(750);
constexpr std::string_view kClear = "\r\x1b[K";

std::string grouped(std::uint64_t value) {
  std::string digits = std::to_string(value);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) text.push_back(',');
    text.push_back(digits[i]);
  }
  return text;
}

}  // namespace

std::string progress_text(std::uint64_t done, std::uint64_t total, double elapsed_seconds) {
  std::string text = grouped(done) + " of " + grouped(total) + " candidates";
  if (done == 0 || !(elapsed_seconds > 0.0)) return text;
  const double rate = static_cast<double>(done) / elapsed_seconds;
  const double left = static_cast<double>(total - done) / rate;
  text += ", " + grouped(static_cast<std::uint64_t>(std::llround(rate))) + "/s, " +
          grouped(static_cast<std::uint64_t>(std::llround(left))) + " s left";
  return text;
}

RunHooks progress_hooks(ProgressLine& line) {
  return {
      .progress = [&line](std::uint64_t done, std::uint64_t total) { line.update(done, total); }};
}

ProgressMode progress_mode(std::optional<bool> shown) {
  if (!shown) return ProgressMode::Auto;
  return *shown ? ProgressMode::Always : ProgressMode::Never;
}

ProgressLine::ProgressLine(std::string_view label, std::uint64_t total, ProgressMode mode)
    : label_(label),
      total_(total),
      enabled_(mode == ProgressMode::Always ||
               (mode == ProgressMode::Auto && ::isatty(STDERR_FILENO) == 1)),
      delay_(mode == ProgressMode::Always
                 ? std::chrono::steady_clock::duration::zero()
                 : std::chrono::duration_cast<std::chrono::steady_clock::duration>(kAutoDelay)),
      started_(std::chrono::steady_clock::now()) {}

ProgressLine::~ProgressLine() {
  if (drawn_) (void)write_all(STDERR_FILENO, kClear);
}

void ProgressLine::update(std::uint64_t done) {
  if (!enabled_) return;
  const auto elapsed = std::chrono::steady_clock::now() - started_;
  if (elapsed < delay_) return;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  std::string line =
      std::string(kClear) + "tilvar " + label_ + ": " + progress_text(done, total_, seconds);
  drawn_ = write_all(STDERR_FILENO, line) || drawn_;
}

}  // namespace tilvar
