// The rules on the worker's single input, the bytes of one slice document: at
// most kInputBound of them, not empty, and UTF-8. The UTF-8 test covers exactly
// the bytes given, so an over-long input read to the bound plus one byte whose
// last byte cuts a character is reported as invalid UTF-8 rather than as too
// long.
//
//   auto text = check_input_bytes(bytes);  // UTF-8, 1 to 262,144 bytes
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace tilvar {

inline constexpr std::size_t kInputBound = 262144;

// The bytes as the slice text, or the failure message of the first rule broken:
// invalid UTF-8, then empty or longer than kInputBound.
[[nodiscard]] tl::expected<std::string_view, std::string> check_input_bytes(std::string_view bytes);

}  // namespace tilvar
