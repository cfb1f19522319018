#include "tilvar_core/rules/document_checks.h"

#include <algorithm>

#include "qjson/canonical_json.h"
#include "qjson/sha256.h"

namespace tilvar {

tl::expected<void, std::string> expect_pinned_string(const qjson::Value& document,
                                                     std::string_view pointer,
                                                     std::string_view pinned,
                                                     std::string_view mismatch) {
  auto found = qjson::string_at(document, pointer);
  if (!found) return tl::unexpected(std::move(found.error()));
  if (*found != pinned) return tl::unexpected(std::string(mismatch));
  return {};
}

tl::expected<void, std::string> expect_pinned_strings(const qjson::Value& document,
                                                      std::initializer_list<PinnedString> checks,
                                                      std::string_view mismatch) {
  for (const PinnedString& check : checks) {
    auto checked = expect_pinned_string(document, check.pointer, check.value, mismatch);
    if (!checked) return checked;
  }
  return {};
}

bool holds_pinned_value(const qjson::Value& document, std::string_view pointer,
                        const qjson::Value& pinned) {
  const qjson::Value* found = qjson::value_at(document, pointer);
  return found != nullptr && *found == pinned;
}

}  // namespace tilvar
