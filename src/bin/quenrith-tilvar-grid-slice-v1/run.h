// The process side of the worker: `run` reads standard input, evaluates it and
// prints the response line on standard output; `main` prints the fail-closed
// error document on standard error when `run` returns a failure message. These
// two are the only code that touches the standard streams.
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace slice_worker {

// Success once the response and its line feed are written to standard output.
[[nodiscard]] tl::expected<void, std::string> run();

}  // namespace slice_worker
