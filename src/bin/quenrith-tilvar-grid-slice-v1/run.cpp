#include "run.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "input.h"
#include "tilvar_core/slice/pipeline.h"

namespace slice_worker {

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

tl::expected<void, std::string> run() {
  auto bytes = read_bounded(STDIN_FILENO);
  if (!bytes) return tl::unexpected(std::move(bytes.error()));
  auto response = tilvar::evaluate_slice_input(*bytes);
  if (!response) return tl::unexpected(std::move(response.error()));
  response->push_back('\n');
  if (!write_all(STDOUT_FILENO, *response)) {
    return tl::unexpected("cannot write stdout: " + std::string(std::strerror(errno)));
  }
  return {};
}

}  // namespace slice_worker
