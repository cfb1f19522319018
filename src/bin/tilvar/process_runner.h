// Running programs as child processes, never through a shell: each gets its
// standard input from a file or from given bytes, its standard output and error
// are collected whole (each bounded at kInputBound), and at most a given number
// run at the same time. A child's environment is exactly the one its request
// lists, empty unless given.
//
// The caller's process must ignore SIGPIPE (main does), so that a child that
// stops reading its input costs an error value rather than the caller.
//
//   ProcessRequest request{.program = worker, .stdin_file = "fixtures/slice-0.json"};
//   auto outcomes = run_processes({request}, 3);
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace tilvar_cli {

struct ProcessRequest {
  std::string program;                    // a path; PATH is not searched
  std::vector<std::string> arguments;     // after argv[0], which is the program
  std::optional<std::string> stdin_file;  // else stdin_bytes are written to a pipe
  std::string stdin_bytes;
  std::vector<std::string> environment;  // "NAME=value" entries; empty by default
};

struct ProcessOutcome {
  int exit_status = -1;  // when the child exited
  int signal = 0;        // when a signal ended it
  std::string out;
  std::string err;
  bool exited_with(int status) const { return signal == 0 && exit_status == status; }
  // "exit status 1" or "killed by signal 9".
  std::string describe_end() const;
};

// Runs every request, at most `max_parallel` at once (0 counts as 1), and returns
// the outcomes in the order of the requests. Fails when a child cannot be started
// (its stdin file cannot be opened, the program cannot be executed) or when a
// stream exceeds its bound; children already running are waited for.
[[nodiscard]] tl::expected<std::vector<ProcessOutcome>, std::string> run_processes(
    const std::vector<ProcessRequest>& requests, std::size_t max_parallel);

}  // namespace tilvar_cli
