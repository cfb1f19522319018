#include "tilvar_core/rules/seal.h"

#include <algorithm>
#include <cstddef>

#include "qjson/canonical_json.h"
#include "qjson/sha256.h"
#include "tilvarscript_cuda_engine/text.h"

namespace tilvar {

namespace {

constexpr std::size_t kIdentifierDigits = 20;

}  // namespace

std::string fingerprint_identifier(std::string_view prefix, std::string_view fingerprint) {
  return std::string(prefix) +
         tilvarscript_cuda_engine::text::ascii_upper(fingerprint.substr(0, kIdentifierDigits));
}

std::string content_address_without(const qjson::Object& object,
                                    std::initializer_list<std::string_view> left_out) {
  // The canonical text of the object without those members, fed to the digest
  // member by member in the object's (byte) order: the same text as writing a
  // copy without them, without copying a document that may be large.
  qjson::Sha256 digest;
  digest.update("{");
  bool first = true;
  for (const auto& [key, value] : object) {
    if (std::find(left_out.begin(), left_out.end(), key) != left_out.end()) continue;
    if (!first) digest.update(",");
    first = false;
    digest.update(qjson::canonical_json::write(qjson::Value(key)));
    digest.update(":");
    digest.update(qjson::canonical_json::write(value));
  }
  digest.update("}");
  return digest.finish_hex();
}

qjson::Value sealed(qjson::Object body, const Seal& seal) {
  std::string fingerprint = qjson::sha256_bytes(qjson::canonical_json::write(body));
  std::string id = fingerprint_identifier(seal.id_prefix, fingerprint);
  body.emplace(std::string(seal.fingerprint_key), std::move(fingerprint));
  body.emplace(std::string(seal.id_key), std::move(id));
  return body;
}

void reseal(qjson::Value& document, const Seal& seal) {
  qjson::Object& members = document.as_object();
  std::string fingerprint = content_address_without(members, {seal.fingerprint_key, seal.id_key});
  members.insert_or_assign(std::string(seal.id_key),
                           fingerprint_identifier(seal.id_prefix, fingerprint));
  members.insert_or_assign(std::string(seal.fingerprint_key), std::move(fingerprint));
}

tl::expected<void, std::string> check_seal_fingerprint(const qjson::Object& document,
                                                       const Seal& seal, std::string_view what) {
  const std::string fingerprint =
      content_address_without(document, {seal.fingerprint_key, seal.id_key});
  const auto declared = document.find(seal.fingerprint_key);
  const std::string_view given = declared != document.end() && declared->second.is_string()
                                     ? declared->second.as_string()
                                     : std::string_view();
  if (given == fingerprint) return {};
  return tl::unexpected(std::string(seal.fingerprint_key) + " is " + std::string(given) + " but " +
                        std::string(what) + " hashes to " + fingerprint);
}

tl::expected<void, std::string> check_seal_id(std::string_view id, std::string_view fingerprint,
                                              const Seal& seal) {
  const std::string expected = fingerprint_identifier(seal.id_prefix, fingerprint);
  if (id == expected) return {};
  return tl::unexpected(std::string(seal.id_key) + " is " + std::string(id) +
                        " but the fingerprint gives " + expected);
}

}  // namespace tilvar
