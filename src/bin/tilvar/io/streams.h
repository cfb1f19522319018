// The byte side of the tilvar tool: its inputs (standard input, response and
// slice files) read up to a bound and checked to be UTF-8, and its one-line
// outputs written whole (the texts themselves are document_text.h's).
//
//   auto text = read_input_text(STDIN_FILENO, "input");  // "input exceeds 64 MiB"
//   auto doc = parse_document(*text, "input");            // "input is not JSON: ..."
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "fd_io/fd_io.h"
#include "qjson/value.h"
#include "tilvar_core/documents/document_text.h"

namespace tilvar {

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

// At most `limit` bytes of the regular file at `path`, as they are (no UTF-8
// check): "<path>: cannot open: <reason>" or "<path>: cannot read: <reason>".
[[nodiscard]] tl::expected<std::string, std::string> read_file_prefix(const std::string& path,
                                                                      std::size_t limit);

// read_input_text of the regular file at `path`; the path names the input.
[[nodiscard]] tl::expected<std::string, std::string> read_file_text(
    const std::string& path, FileOrigin origin = FileOrigin::Named);

// Fails when two of `paths` name one file, by the same name or by two names of
// it (device and inode): "<later> is the same file as <earlier>". Nothing is
// read; a path that cannot be looked up fails as opening it would.
[[nodiscard]] tl::expected<void, std::string> check_distinct_files(
    const std::vector<std::string>& paths);

// read_file_text then parse_document.
[[nodiscard]] tl::expected<qjson::Value, std::string> read_file_document(const std::string& path);

// Writes all of `text` to `fd`; false when the descriptor refuses it.
using fd_io::write_all;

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

}  // namespace tilvar
