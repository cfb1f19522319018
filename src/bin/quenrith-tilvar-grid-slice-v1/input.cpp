#include "input.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tilvar_core/slice/slice_input.h"

namespace slice_worker {

namespace {

constexpr std::string_view kReadFailed = "cannot read stdin: ";

}  // namespace

tl::expected<std::string, std::string> read_bounded(int fd) {
  std::string bytes(tilvar::kInputBound + 1, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(std::string(kReadFailed) + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace slice_worker
