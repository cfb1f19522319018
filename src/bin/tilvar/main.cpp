// tilvar: a tool beside the slice worker for trying contracts, checking the
// worker's responses and running, merging and picturing whole rounds.
#include <malloc.h>

#include <csignal>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "io/streams.h"

int main(int argc, char** argv) {
  // A child that stops reading its input must not end this process.
  std::signal(SIGPIPE, SIG_IGN);
  // The process lives for one command: its heaps keep what they free instead
  // of handing it back to the system at once, and grow in steps of 8 MiB of
  // address space (pages are still only taken when written). Each hand-back
  // or growth of a worker thread's heap is a system call that holds up the
  // other threads' page faults; page by page, a sweep's eight threads made
  // about 1,600 of them, and the hand-backs came one after another once the
  // threads were done.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_TOP_PAD, 8 << 20);
  tilvar::occupy_closed_standard_streams();
  return tilvar::run_command_line(std::vector<std::string>(argv, argv + argc));
}
