/*
 * Checks SHA-256 against published digests, then the incremental form against the one-shot form,
 * and finally the address of a JSON value against the digest of its canonical text. The later
 * tests use sha256_bytes as their reference, so they prove little if the known digests fail.
 */
#include "qjson/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "qjson/canonical_json.h"
#include "qjson/reader.h"

namespace {

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string bytes;
    const char* digest;
  };
  // The 56-byte message leaves no room in its 64-byte block for the 9 bytes of minimum padding,
  // which forces a second block.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) EXPECT_EQ(qjson::sha256_bytes(c.bytes), c.digest);
}

TEST(Sha256, IncrementalEqualsOneShot) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>(i * 7));
  // The splits surround the padding limit at 56 bytes and the block limit at 64; 0 and 1000 make
  // one part empty.
  for (std::size_t split : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 999u, 1000u}) {
    qjson::Sha256 sha;
    sha.update(std::string_view(data).substr(0, split));
    sha.update("");
    sha.update(std::string_view(data).substr(split));
    EXPECT_EQ(sha.finish_hex(), qjson::sha256_bytes(data)) << split;
  }
}

TEST(Sha256, ValueAddressIsDigestOfCanonicalText) {
  auto doc = qjson::read(R"({ "b" : 1.00, "a" : [ -0 ] })");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(qjson::sha256_value(*doc), qjson::sha256_bytes(R"({"a":[-0.0],"b":1.0})"));
}

}  // namespace
