#include "streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "failure_document.h"
#include "qjson/canonical_json.h"
#include "qjson/reader.h"

namespace tilvar_cli {

namespace {

// Reads errno, so call it straight after the failed system call, before another call can change
// the value.
std::string system_error(std::string_view what, std::string_view action) {
  return std::string(what) + ": cannot " + std::string(action) + ": " + std::strerror(errno);
}

}  // namespace

tl::expected<std::string, std::string> read_input_text(int fd, std::string_view what) {
  std::string bytes;
  // Room for the whole bound up front: only the pages written are ever
  // resident, and growing by doubling would hold two copies at once.
  bytes.reserve(kInputBound + 1);
  char buffer[65536];
  while (bytes.size() <= kInputBound) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(system_error(what, "read"));
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  if (bytes.size() > kInputBound) return tl::unexpected(std::string(what) + " exceeds 64 MiB");
  if (!qjson::is_valid_utf8(bytes)) {
    return tl::unexpected(std::string(what) + " is not valid UTF-8");
  }
  return bytes;
}

tl::expected<std::string, std::string> read_file_text(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(system_error(path, "open"));
  // The result is held so that the descriptor is closed on success and on failure alike.
  auto text = read_input_text(fd, path);
  ::close(fd);
  return text;
}

tl::expected<qjson::Value, std::string> parse_document(std::string_view text,
                                                       std::string_view what) {
  // The tool's documents are read one way only: a key given twice would let
  // two readers see two different documents under one verdict.
  auto document = qjson::read(text, {.duplicate_keys = qjson::DuplicateKeys::Reject});
  if (!document) {
    return tl::unexpected(std::string(what) + " is not one JSON document: " + document.error());
  }
  return document;
}

tl::expected<qjson::Value, std::string> read_file_document(const std::string& path) {
  auto text = read_file_text(path);
  if (!text) return tl::unexpected(std::move(text.error()));
  return parse_document(*text, path);
}

std::string error_document_text(std::string_view message) {
  const qjson::Value document = qjson::Object{
      {"error",
       qjson::Object{{"message", slice_worker::cut_to_characters(message, kMaxMessageCharacters)}}},
      {"ok", false},
  };
  return document_line(document);
}

std::string document_line(const qjson::Value& value) {
  std::string line = qjson::canonical_json::write(value);
  line.push_back('\n');
  return line;
}

}  // namespace tilvar_cli
