// tilvar: a tool beside the slice worker for trying contracts, checking the
// worker's responses and running, merging and picturing whole rounds.
#include <csignal>
#include <string>
#include <vector>

#include "cli.h"
#include "streams.h"

int main(int argc, char** argv) {
  // A child that stops reading its input must not end this process.
  std::signal(SIGPIPE, SIG_IGN);
  tilvar_cli::occupy_closed_standard_streams();
  return tilvar_cli::run_command_line(std::vector<std::string>(argv, argv + argc));
}
