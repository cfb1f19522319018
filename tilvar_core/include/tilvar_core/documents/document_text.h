// The text forms every tool document shares: the bound on one input document,
// the one strict reading of a document (a key given twice is refused), the
// canonical line a document is written as, and the error document of a failed
// command.
//
//   auto doc = parse_document(text, "input");  // "input is not one JSON document: ..."
//   std::string line = document_line(*doc);     // canonical text and a line feed
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "qjson/value.h"

namespace tilvar {

// The tool's own bounds, named apart from the worker's (its input bound is
// 256 KiB and its messages 500 characters): the tool reads whole rounds and
// sweep inputs, and its messages may name long paths.
//
// The most bytes of one input document, and of one child's output.
inline constexpr std::size_t kToolInputBound = std::size_t{64} << 20;

// One JSON document read with the shared reader; a key given twice in one
// object is refused with its path and byte offset.
[[nodiscard]] tl::expected<qjson::Value, std::string> parse_document(std::string_view text,
                                                                     std::string_view what);

// The most characters of the message in the tool's error document.
inline constexpr std::size_t kToolMessageCharacters = 2000;

// {"error":{"message":...},"ok":false} in canonical text, the message cut to
// kToolMessageCharacters characters and made valid UTF-8.
std::string error_document_text(std::string_view message);

// The canonical text of `value` followed by a line feed.
std::string document_line(const qjson::Value& value);

}  // namespace tilvar
