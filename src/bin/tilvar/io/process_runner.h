// Running programs as child processes, never through a shell: each gets its
// standard input from a file or from given bytes, its standard output and error
// are collected whole (each bounded at kToolInputBound), and at most a given number
// run at the same time. A child's environment is exactly the one its request
// lists, empty unless given.
//
// Each child leads its own process group, so that everything it started ends
// with it: past its time limit the whole group is killed, and so it is when the
// child has exited but something it left behind still holds its output open
// after a short grace period. A group is also killed once its child has ended
// normally, so no stray process outlives a run. A child is killed as well when
// this process ends, however it ends. With `adopt_descendants`, this process
// also collects what its children started and left behind in other groups or
// sessions (a daemon), and stops it: each process that still holds a child's
// output after the grace period, and at the end of the run every one left. SIGINT, SIGTERM and
// SIGHUP received while children run stop them all (they do not reach the children's own groups
// from a terminal) and end the run with an error.
//
// The caller's process must ignore SIGPIPE (main does), so that a child that
// stops reading its input costs an error value rather than the caller.
//
//   ProcessRequest request{.program = worker, .stdin_file = "fixtures/slice-0.json"};
//   auto outcomes = run_processes({request}, 3, {.timeout = std::chrono::seconds(600)});
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace tilvar {

struct ProcessRequest {
  std::string program;                    // a path; PATH is not searched
  std::vector<std::string> arguments;     // after argv[0], which is the program
  std::optional<std::string> stdin_file;  // else stdin_bytes are written to a pipe
  std::string stdin_bytes;
  std::vector<std::string> environment;  // "NAME=value" entries; empty by default
};

struct ProcessLimits {
  std::optional<std::chrono::milliseconds> timeout;  // from the start of each child
  // How long output may stay open after the child has exited.
  std::chrono::milliseconds stream_grace = std::chrono::seconds(2);
  // Once `finished` has been told of an outcome, the returned outcome keeps
  // at most this many bytes of its out and err (nullopt: all), so that a run
  // of many children holds no more than the ones running.
  std::optional<std::size_t> retained_output;
  // Make this process the reaper of its children's orphans (for the rest of
  // its life) and stop those that are left, as said above. Children it had
  // before the run are never touched.
  bool adopt_descendants = false;
};

struct ProcessOutcome {
  int exit_status = -1;  // when the child exited
  int signal = 0;        // when a signal ended it
  // Set when the child could not be started or the runner ended it: "cannot
  // start: ...", "timed out after 600 s", "output exceeds 64 MiB", ...
  std::string failure;
  bool started = false;  // false: it could not be started, and failure says why
  double seconds = 0.0;  // from its start to its end
  std::string out;
  std::string err;
  bool exited_with(int status) const {
    return failure.empty() && signal == 0 && exit_status == status;
  }
  // The failure, else "exit status 1" or "killed by signal 9".
  std::string describe_end() const;
};

// Told of each child as it ends, with the index of its request; returns true to
// run the same request once more (its outcome then replaces this one).
using ProcessFinished = std::function<bool(std::size_t request, const ProcessOutcome& outcome)>;

// Runs every request, at most `max_parallel` at once (0 counts as 1), and returns
// the last outcome of each request, in the order of the requests. A child that
// cannot be started (its stdin file cannot be opened, the program cannot be
// executed) has an outcome with its failure. Fails as a whole only when the
// children cannot be waited for or a signal interrupted the run; every child
// has been stopped then.
[[nodiscard]] tl::expected<std::vector<ProcessOutcome>, std::string> run_processes(
    const std::vector<ProcessRequest>& requests, std::size_t max_parallel,
    const ProcessLimits& limits = {}, const ProcessFinished& finished = {});

}  // namespace tilvar
