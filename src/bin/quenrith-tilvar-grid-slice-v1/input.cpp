#include "input.h"

#include <cstring>
#include <utility>

#include "fd_io/fd_io.h"
#include "tilvar_core/slice/slice_input.h"

namespace slice_worker {

namespace {

constexpr std::string_view kReadFailed = "cannot read stdin: ";

}  // namespace

tl::expected<std::string, std::string> read_bounded(int fd) {
  auto bytes = fd_io::read_up_to(fd, tilvar::kInputBound + 1);
  if (!bytes) return tl::unexpected(std::string(kReadFailed) + std::strerror(bytes.error()));
  return std::move(*bytes);
}

}  // namespace slice_worker
