// The worker's pipeline as a pure function of the bytes read from standard input:
// input rules, JSON, the slice and workload checks, the compiled-in dataset, the
// candidate evaluation and the receipt. It stops at the first failure and returns
// its message; it touches no stream, so `run` and the fuzz target share it.
//
//   auto response = evaluate_slice_input(bytes);  // the response line, without LF
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace tilvar {

[[nodiscard]] tl::expected<std::string, std::string> evaluate_slice_input(std::string_view bytes);

}  // namespace tilvar
