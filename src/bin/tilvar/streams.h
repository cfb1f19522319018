// The byte side of the tilvar tool: its inputs (standard input, response and
// slice files) read up to a bound and checked to be UTF-8, its one-line outputs
// written whole, and the error document it prints when a command fails.
//
//   auto text = read_input_text(STDIN_FILENO, "input");  // "input exceeds 64 MiB"
//   auto doc = parse_document(*text, "input");            // "input is not JSON: ..."
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "qjson/value.h"
#include "slice_worker/run.h"

namespace tilvar_cli {

// The tool's own bounds, named apart from the worker's (its input bound is
// 256 KiB and its messages 500 characters): the tool reads whole rounds and
// sweep inputs, and its messages may name long paths.
//
// The most bytes of one input document, and of one child's output.
inline constexpr std::size_t kToolInputBound = std::size_t{64} << 20;

// Reads `fd` to its end, failing once more than kToolInputBound bytes arrive or
// when the bytes are not UTF-8. `what` names the input in the messages.
[[nodiscard]] tl::expected<std::string, std::string> read_input_text(int fd, std::string_view what);

// Who named a file: the user (a link to it is followed, since inputs behind
// links are normal), or the tool, which found it in a folder it writes (its
// own kept responses): a final symbolic link is then refused.
enum class FileOrigin { Named, Found };

// The file at `path` opened for reading without waiting on it, or the reason:
// anything but a regular file (a FIFO, a device, a folder) is refused by name
// and never blocks. The caller closes the descriptor.
[[nodiscard]] tl::expected<int, std::string> open_regular_file(
    const std::string& path, FileOrigin origin = FileOrigin::Named);

// read_input_text of the regular file at `path`; the path names the input.
[[nodiscard]] tl::expected<std::string, std::string> read_file_text(
    const std::string& path, FileOrigin origin = FileOrigin::Named);

// Fails when two of `paths` name one file, by the same name or by two names of
// it (device and inode): "<later> is the same file as <earlier>". Nothing is
// read; a path that cannot be looked up fails as opening it would.
[[nodiscard]] tl::expected<void, std::string> check_distinct_files(
    const std::vector<std::string>& paths);

// One JSON document read with the shared reader; a key given twice in one
// object is refused with its path and byte offset.
[[nodiscard]] tl::expected<qjson::Value, std::string> parse_document(std::string_view text,
                                                                     std::string_view what);

// read_file_text then parse_document.
[[nodiscard]] tl::expected<qjson::Value, std::string> read_file_document(const std::string& path);

// Writes all of `text` to `fd` (the worker's own writer); false when the
// descriptor refuses it.
using slice_worker::write_all;

// Writes `text` to standard output. When the descriptor refuses it (a full
// device, a closed stream), the error document "cannot write stdout: <reason>"
// goes to standard error instead and the result is false: a command never
// fails without saying so. A regular file is cut back to where the answer
// started, so it never keeps part of one.
[[nodiscard]] bool write_stdout(std::string_view text);

// An answer written to standard output in pieces as they are made (a listing
// too long to hold): the same rules as write_stdout, applied to the whole. A
// refused piece ends the answer, and abandon() then cuts a regular file back
// to where the answer started and says why on standard error.
class StdoutPieces {
 public:
  StdoutPieces();
  // Writes the piece; false once the output has refused one.
  [[nodiscard]] bool write(std::string_view piece);
  // Whether any piece went out.
  bool started() const { return started_; }
  // The answer failed: `message` unless the output itself refused, in which
  // case "cannot write stdout: <reason>".
  void abandon(std::string_view message);

 private:
  long long start_ = -1;  // where stdout stood, when it is a regular file
  bool started_ = false;
  int refused_ = 0;  // the errno of the refusal
};

// Opens /dev/null, read-only, on each of the standard descriptors that is
// closed. A file the command opens can then never take the place of standard
// output, and writing to a closed stream fails as a write (EBADF) that
// write_stdout reports.
void occupy_closed_standard_streams();

// The most characters of the message in the tool's error document.
inline constexpr std::size_t kToolMessageCharacters = 2000;

// {"error":{"message":...},"ok":false} in canonical text, the message cut to
// kToolMessageCharacters characters and made valid UTF-8.
std::string error_document_text(std::string_view message);

// The canonical text of `value` followed by a line feed.
std::string document_line(const qjson::Value& value);

}  // namespace tilvar_cli
