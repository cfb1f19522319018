// Whole reads and writes on a file descriptor, the two loops both programs
// need (the worker on its standard streams, the tool on its files and
// streams): a read that stops at a limit and a write that retries until every
// byte is out, both across interrupted calls.
//
//   auto bytes = fd_io::read_up_to(STDIN_FILENO, limit);  // errno on failure
//   if (!fd_io::write_all(STDOUT_FILENO, line)) report(errno);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace fd_io {

// Reads `fd` until end of file or until `limit` bytes have been read,
// whichever comes first; later bytes stay unread. Fails with the errno of a
// refused read.
[[nodiscard]] tl::expected<std::string, int> read_up_to(int fd, std::size_t limit);

// Writes every byte of `text` to `fd`; false when the descriptor refuses them
// (errno says why).
[[nodiscard]] bool write_all(int fd, std::string_view text);

}  // namespace fd_io
