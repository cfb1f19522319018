#include "run.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fd_io/fd_io.h"
#include "input.h"
#include "tilvar_core/slice/pipeline.h"

namespace slice_worker {

tl::expected<void, std::string> run() {
  auto bytes = read_bounded(STDIN_FILENO);
  if (!bytes) return tl::unexpected(std::move(bytes.error()));
  auto response = tilvar::evaluate_slice_input(*bytes);
  if (!response) return tl::unexpected(std::move(response.error()));
  response->push_back('\n');
  if (!fd_io::write_all(STDOUT_FILENO, *response)) {
    return tl::unexpected("cannot write stdout: " + std::string(std::strerror(errno)));
  }
  return {};
}

}  // namespace slice_worker
