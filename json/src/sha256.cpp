// The digest's own functions rather than the provider interface. Fetching
// SHA-256 through the providers builds the library's whole algorithm store on
// first use, which costs a one-shot process more than all the digests it takes,
// and a configuration file named by the environment could replace or disable a
// provider's digest; these functions read no configuration. The compatibility
// level declares them without the deprecation mark the provider interface
// brought.
#define OPENSSL_API_COMPAT 10101
#include "qjson/sha256.h"

#include <openssl/sha.h>

#include <array>
#include <stdexcept>

#include "qjson/canonical_json.h"

namespace qjson {
namespace {

std::string to_hex(const unsigned char* digest, unsigned int length) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHexDigits[digest[i] >> 4]);
    hex.push_back(kHexDigits[digest[i] & 0xF]);
  }
  return hex;
}

// Initialising a context or feeding it fails only on a library fault, never
// because of the input, so it is raised as a fault.
[[noreturn]] void digest_fault() { throw std::runtime_error("SHA-256 digest is unavailable"); }

}  // namespace

struct Sha256::State {
  SHA256_CTX context{};
  std::string digest;  // set by finish_hex
  bool finished = false;

  State() {
    if (SHA256_Init(&context) != 1) digest_fault();
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (state_->finished || bytes.empty()) return;
  if (SHA256_Update(&state_->context, bytes.data(), bytes.size()) != 1) digest_fault();
}

std::string Sha256::finish_hex() {
  // A second call gives the same digest instead of touching a spent context.
  if (!state_->finished) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    if (SHA256_Final(digest.data(), &state_->context) != 1) digest_fault();
    state_->digest = to_hex(digest.data(), SHA256_DIGEST_LENGTH);
    state_->finished = true;
  }
  return state_->digest;
}

std::string sha256_bytes(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.finish_hex();
}

std::string sha256_value(const Value& value) { return sha256_bytes(canonical_json::write(value)); }

}  // namespace qjson
