// The worker's single input: standard input read to its end but never beyond the
// bound plus one byte (the bound of check_input_bytes), so that an over-long
// input is told apart without reading all of it.
//
//   auto bytes = read_bounded(STDIN_FILENO);  // "cannot read stdin: <reason>"
#pragma once

#include <string>
#include <tl/expected.hpp>

namespace slice_worker {

// Reads `fd` until end of file or until kInputBound + 1 bytes have been read,
// whichever comes first; later bytes stay unread.
[[nodiscard]] tl::expected<std::string, std::string> read_bounded(int fd);

}  // namespace slice_worker
