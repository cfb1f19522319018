// Building blocks of the slice and workload checks: a pinned string at a JSON
// pointer, a pinned value at a pointer (JSON equality, so the unsigned 800 and the
// float 800.0 differ). A document's content address is seal.h's.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "qjson/value.h"
#include "tilvar_core/rules/seal.h"

namespace tilvar {

// "missing string at <pointer>" when there is no string at `pointer`, `mismatch`
// when the string differs from `pinned` (byte-wise).
[[nodiscard]] tl::expected<void, std::string> expect_pinned_string(const qjson::Value& document,
                                                                   std::string_view pointer,
                                                                   std::string_view pinned,
                                                                   std::string_view mismatch);

struct PinnedString {
  std::string_view pointer;
  std::string_view value;
};

// expect_pinned_string for each entry, in order; the first failure is returned.
[[nodiscard]] tl::expected<void, std::string> expect_pinned_strings(
    const qjson::Value& document, std::initializer_list<PinnedString> checks,
    std::string_view mismatch);

// True when `pointer` resolves to a value equal to `pinned`.
bool holds_pinned_value(const qjson::Value& document, std::string_view pointer,
                        const qjson::Value& pinned);

}  // namespace tilvar
