// How the tool's documents are sealed, written once for all of them: a
// document's fingerprint is the SHA-256 of its canonical text without its two
// seal members, and its identifier is a prefix ("TGRV-") and the fingerprint's
// first 20 hexadecimal digits in upper case. The receipt is the one document
// whose fingerprint is of a text it carries (receiptCanonicalBodyJson); its
// identifier follows the same rule.
//
// A seal is a checksum, not a signature: whoever can write a document can seal
// it again. The checks here say only that a document is as it was sealed.
//
//   constexpr Seal kVerdictSeal{"verdictFingerprintSha256", "verdictId", "TGRV-"};
//   Value verdict = sealed(std::move(body), kVerdictSeal);
//   auto same = check_seal_fingerprint(verdict.as_object(), kVerdictSeal, "the verdict");
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "qjson/value.h"

namespace tilvar {

// The two members of a document's seal and the prefix of its identifier.
struct Seal {
  std::string_view fingerprint_key;
  std::string_view id_key;
  std::string_view id_prefix;
};

// `prefix` and the first 20 digits of `fingerprint` in upper case.
std::string fingerprint_identifier(std::string_view prefix, std::string_view fingerprint);

// The content address of a copy of `object` from which the members `left_out`
// were removed (a missing member is simply not there).
std::string content_address_without(const qjson::Object& object,
                                    std::initializer_list<std::string_view> left_out);

// `body` (without seal members) with its fingerprint and identifier added.
qjson::Value sealed(qjson::Object body, const Seal& seal);

// `document`, an object, sealed again as it now is: its two seal members
// replaced by those of the rest, so that members added after it was sealed
// (the contract check's findings) are covered too.
void reseal(qjson::Value& document, const Seal& seal);

// The document's fingerprint member (a string, checked before) against its
// content: "<fingerprint key> is X but <what> hashes to Y".
[[nodiscard]] tl::expected<void, std::string> check_seal_fingerprint(const qjson::Object& document,
                                                                     const Seal& seal,
                                                                     std::string_view what);

// A document's identifier against its fingerprint: "<id key> is X but the
// fingerprint gives Y".
[[nodiscard]] tl::expected<void, std::string> check_seal_id(std::string_view id,
                                                            std::string_view fingerprint,
                                                            const Seal& seal);

}  // namespace tilvar
