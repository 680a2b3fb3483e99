// The SHA-256 that checks downloads, on every system's implementation (OpenSSL on
// Linux, CNG on Windows): known digests, input fed in pieces, and the digest read
// part-way while hashing goes on, as the worker does when it resumes a file.

#include <gtest/gtest.h>

#include <string>

#include "engine/sha256.h"

namespace quorvel::test {
namespace {

struct Vector {
  const char* name;
  std::string input;
  const char* digest;
};

void PrintTo(const Vector& v, std::ostream* os) { *os << v.name; }

class Sha256Vectors : public ::testing::TestWithParam<Vector> {
 protected:
  void SetUp() override {
#ifdef _WIN32
    ASSERT_TRUE(Sha256::available()) << "Windows builds hash through CNG";
#else
    if (!Sha256::available()) GTEST_SKIP() << "built without SHA-256";
#endif
  }
};

TEST_P(Sha256Vectors, WholeAndInPieces) {
  const auto& v = GetParam();
  Sha256 whole;
  whole.update(v.input.data(), v.input.size());
  EXPECT_EQ(whole.hex(), v.digest);

  // Uneven pieces across the 64-byte block boundaries, with a digest read after
  // each: reading must not disturb what follows.
  Sha256 pieces;
  std::size_t at = 0;
  for (std::size_t step = 1; at < v.input.size(); step = step * 3 + 1) {
    const std::size_t n = std::min(step, v.input.size() - at);
    pieces.update(v.input.data() + at, n);
    at += n;
    EXPECT_EQ(pieces.hex().size(), 64u);
  }
  EXPECT_EQ(pieces.hex(), v.digest);
  EXPECT_EQ(pieces.hex(), v.digest) << "a second read gives the same digest";

  // reset() starts over from nothing.
  pieces.reset();
  pieces.update("abc", 3);
  EXPECT_EQ(pieces.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

INSTANTIATE_TEST_SUITE_P(
    Known, Sha256Vectors,
    ::testing::Values(
        Vector{"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        Vector{"Abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        Vector{"TwoBlocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
               "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        Vector{"MillionA", std::string(1000000, 'a'),
               "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::test
