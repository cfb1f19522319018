/*
 * Reads the input from a descriptor and then judges it in a separate step that does no reading.
 */
#include "input.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qjson/reader.h"

namespace slice_worker {

namespace {

constexpr std::string_view kReadFailed = "cannot read stdin: ";
constexpr std::string_view kNotUtf8 = "cannot read stdin: stream did not contain valid UTF-8";
constexpr std::string_view kOutOfBound = "slice input is empty or exceeds its bound";

}  // namespace

tl::expected<std::string, std::string> read_bounded(int fd) {
  // The extra byte is what tells an input of exactly the bound from a longer one.
  std::string bytes(kInputBound + 1, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got == 0) break;
    if (got < 0) {
      // A signal interrupted the read before any data came, so it is tried again.
      if (errno == EINTR) continue;
      return tl::unexpected(std::string(kReadFailed) + std::strerror(errno));
    }
    // A read may return less than asked, as pipes do, so the next one continues after these bytes.
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

tl::expected<std::string_view, std::string> check_input_bytes(std::string_view bytes) {
  if (!qjson::is_valid_utf8(bytes)) return tl::unexpected(std::string(kNotUtf8));
  if (bytes.empty() || bytes.size() > kInputBound) {
    return tl::unexpected(std::string(kOutOfBound));
  }
  return bytes;
}

}  // namespace slice_worker
