#include "qjson/sha256.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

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

// A digest context fails only when the library cannot allocate or lacks SHA-256
// altogether; neither depends on the input, so it is raised as a fault.
[[noreturn]] void digest_fault() { throw std::runtime_error("SHA-256 digest is unavailable"); }

// Left to itself the library reads a configuration file named by the
// environment (or its built-in default path) on first use, and such a file can
// replace or disable the digest. A digest here depends on its input alone, so
// the library is initialised once, before the first context, without any
// configuration.
EVP_MD_CTX* new_digest_context() {
  static const bool initialised = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
  if (!initialised) digest_fault();
  return EVP_MD_CTX_new();
}

}  // namespace

struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
  std::string digest;  // set by finish_hex
  bool finished = false;

  State() : context(new_digest_context()) {
    if (context == nullptr) digest_fault();
    if (EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(context);
      digest_fault();
    }
  }
  ~State() { EVP_MD_CTX_free(context); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (state_->finished || bytes.empty()) return;
  if (EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) != 1) digest_fault();
}

std::string Sha256::finish_hex() {
  // A second call gives the same digest instead of touching a spent context.
  if (!state_->finished) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1) digest_fault();
    state_->digest = to_hex(digest.data(), length);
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
