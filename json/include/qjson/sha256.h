// Content addresses: SHA-256 (through OpenSSL's EVP interface) written as 64
// lower-case hexadecimal digits. A value's address is the digest of its canonical
// text; Sha256 streams bytes into one running state for digests taken over data
// that is never laid out as a whole (the market dataset's fingerprint).
//
//   std::string id = qjson::sha256_value(document);
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "qjson/value.h"

namespace qjson {

std::string sha256_bytes(std::string_view bytes);
std::string sha256_value(const Value& value);

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything fed so far as 64 lower-case hex digits. The state
  // may not be used afterwards.
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qjson
