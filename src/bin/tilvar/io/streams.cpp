#include "io/streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "fd_io/fd_io.h"
#include "qjson/reader.h"

namespace tilvar {

namespace {

std::string system_error(std::string_view what, std::string_view action) {
  return std::string(what) + ": cannot " + std::string(action) + ": " + std::strerror(errno);
}

}  // namespace

tl::expected<std::string, std::string> read_input_text(int fd, std::string_view what) {
  std::string bytes;
  // Room for the whole bound up front: only the pages written are ever
  // resident, and growing by doubling would hold two copies at once.
  bytes.reserve(kToolInputBound + 1);
  char buffer[65536];
  while (bytes.size() <= kToolInputBound) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(system_error(what, "read"));
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  if (bytes.size() > kToolInputBound) return tl::unexpected(std::string(what) + " exceeds 64 MiB");
  if (!qjson::is_valid_utf8(bytes)) {
    return tl::unexpected(std::string(what) + " is not valid UTF-8");
  }
  return bytes;
}

tl::expected<int, std::string> open_regular_file(const std::string& path, FileOrigin origin) {
  // Opening never waits: a FIFO or a device opens at once in non-blocking
  // mode and is then refused by what the descriptor is.
  const int flags =
      O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (origin == FileOrigin::Found ? O_NOFOLLOW : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    if (errno == ELOOP && origin == FileOrigin::Found) {
      return tl::unexpected(path + ": is a symbolic link; not followed");
    }
    return tl::unexpected(system_error(path, "open"));
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const std::string failure = system_error(path, "inspect");
    ::close(fd);
    return tl::unexpected(failure);
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    return tl::unexpected(path + ": is not a regular file; not read");
  }
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

tl::expected<std::string, std::string> read_file_text(const std::string& path, FileOrigin origin) {
  auto fd = open_regular_file(path, origin);
  if (!fd) return tl::unexpected(std::move(fd.error()));
  auto text = read_input_text(*fd, path);
  ::close(*fd);
  return text;
}

tl::expected<std::string, std::string> read_file_prefix(const std::string& path,
                                                        std::size_t limit) {
  auto fd = open_regular_file(path);
  if (!fd) return tl::unexpected(std::move(fd.error()));
  auto bytes = fd_io::read_up_to(*fd, limit);
  const int refused = bytes ? 0 : bytes.error();
  ::close(*fd);
  if (!bytes) {
    errno = refused;
    return tl::unexpected(system_error(path, "read"));
  }
  return std::move(*bytes);
}

tl::expected<void, std::string> check_distinct_files(const std::vector<std::string>& paths) {
  std::map<std::pair<dev_t, ino_t>, const std::string*> seen;
  for (const std::string& path : paths) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return tl::unexpected(system_error(path, "open"));
    auto [place, fresh] = seen.emplace(std::pair(status.st_dev, status.st_ino), &path);
    if (!fresh) return tl::unexpected(path + " is the same file as " + *place->second);
  }
  return {};
}

tl::expected<qjson::Value, std::string> read_file_document(const std::string& path) {
  auto text = read_file_text(path);
  if (!text) return tl::unexpected(std::move(text.error()));
  return parse_document(*text, path);
}

namespace {

// Where stdout stands when it is a regular file, else -1: a regular file gets
// a whole answer or none of it, so what a failed write left is cut off again.
off_t regular_stdout_offset() {
  struct stat status {};
  if (::fstat(STDOUT_FILENO, &status) != 0 || !S_ISREG(status.st_mode)) return -1;
  // Opened for appending, the answer starts at the end, whatever the offset says.
  const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  return ::lseek(STDOUT_FILENO, 0, flags >= 0 && (flags & O_APPEND) != 0 ? SEEK_END : SEEK_CUR);
}

void refuse_stdout(off_t start, int error) {
  if (start >= 0) (void)::ftruncate(STDOUT_FILENO, start);
  (void)write_all(STDERR_FILENO,
                  error_document_text(std::string("cannot write stdout: ") + std::strerror(error)));
}

}  // namespace

bool write_stdout(std::string_view text) {
  const off_t start = regular_stdout_offset();
  if (write_all(STDOUT_FILENO, text)) return true;
  refuse_stdout(start, errno);
  return false;
}

StdoutPieces::StdoutPieces() : start_(regular_stdout_offset()) {}

bool StdoutPieces::write(std::string_view piece) {
  if (refused_ != 0) return false;
  started_ = true;
  if (write_all(STDOUT_FILENO, piece)) return true;
  refused_ = errno == 0 ? EIO : errno;
  return false;
}

void StdoutPieces::abandon(std::string_view message) {
  if (refused_ != 0) {
    refuse_stdout(static_cast<off_t>(start_), refused_);
    return;
  }
  if (start_ >= 0 && started_) (void)::ftruncate(STDOUT_FILENO, static_cast<off_t>(start_));
  (void)write_all(STDERR_FILENO, error_document_text(message));
}

void occupy_closed_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is taken, and every lower one is open by now.
    const int opened = ::open("/dev/null", O_RDONLY);
    if (opened != fd && opened >= 0) ::close(opened);
  }
}

}  // namespace tilvar
