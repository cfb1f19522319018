// The worker's single input: standard input read to its end but never beyond the
// bound plus one byte, then checked to be UTF-8 and of an admissible size. The
// UTF-8 test covers exactly the bytes read, so an over-long input whose last read
// byte cuts a character is reported as invalid UTF-8 rather than as too long.
//
//   auto bytes = read_bounded(STDIN_FILENO);         // "cannot read stdin: <reason>"
//   auto text = check_input_bytes(*bytes);           // UTF-8, 1 to 262,144 bytes
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace slice_worker {

inline constexpr std::size_t kInputBound = 262144;

// Reads `fd` until end of file or until kInputBound + 1 bytes have been read,
// whichever comes first; later bytes stay unread.
[[nodiscard]] tl::expected<std::string, std::string> read_bounded(int fd);

// The bytes as the slice text, or the failure message of the first rule broken:
// invalid UTF-8, then empty or longer than kInputBound.
[[nodiscard]] tl::expected<std::string_view, std::string> check_input_bytes(std::string_view bytes);

}  // namespace slice_worker
