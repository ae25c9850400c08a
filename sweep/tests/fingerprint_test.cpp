/*
 * Checks SHA-256 digests against known ones, for text hashed in one call and for text fed in
 * pieces.
 */
#include "sweep/fingerprint.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(cb::sweep::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(cb::sweep::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(cb::sweep::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  cb::sweep::Sha256 pieces;
  const std::string million(1000000, 'a');
  // 999 is no multiple of the 64-byte block, so pieces straddle blocks; the last holds 1 byte.
  for (std::size_t i = 0; i < million.size(); i += 999)
    pieces.update(std::string_view(million).substr(i, 999));
  EXPECT_EQ(pieces.hex_digest(),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
