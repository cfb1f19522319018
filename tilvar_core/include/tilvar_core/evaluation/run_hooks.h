// How a long evaluation (a sweep, a walk-forward run) and whoever started it
// talk while it runs: it reports how far it is, and it stops when asked. Both
// happen between chunks of candidates, so a chunk in flight always finishes and
// an answer is never made of part of one. The tool draws its progress line from
// the reports; another front end may show them its own way or pass none.
//
//   std::atomic<bool> stop = false;
//   RunHooks hooks{.progress = [&](auto done, auto total) { line.update(done, total); },
//                  .cancel = &stop};
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

namespace tilvar {

struct RunHooks {
  // Called from the thread that started the run, now and then and at least
  // once at the end, with the candidates finished so far of all it will take.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
  // Once this holds true the run takes no further chunk and fails with
  // kCancelledMessage.
  const std::atomic<bool>* cancel = nullptr;
};

inline constexpr std::string_view kCancelledMessage = "cancelled before the evaluation finished";

}  // namespace tilvar
