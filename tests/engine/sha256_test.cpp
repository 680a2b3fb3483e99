// The SHA-256 that checks downloads, on every system's implementation (OpenSSL on
// Linux, CNG on Windows): known digests, input fed in pieces, and the digest read
// part-way while hashing goes on; and the pipe that hashes a download on its own
// thread, from a partial file on disk and then the pieces handed to it.

#include <gtest/gtest.h>

#include <string>

#include "../support/test_files.h"
#include "engine/hash_pipe.h"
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

// The pipe's digest is the whole file's, however it was put together: part read
// back from disk, the rest fed in pieces, more than the pipe holds at once.
TEST(HashPipe, CoversThePartOnDiskThenThePiecesFed) {
  if (!Sha256::available()) GTEST_SKIP() << "built without SHA-256";
  std::string content(HashPipe::MAX_QUEUED + (5u << 20), '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  Sha256 whole;
  whole.update(content.data(), content.size());
  const std::string expected = whole.hex();

  TempDir dir;
  struct Case {
    std::size_t on_disk;
    std::size_t piece;
  };
  for (const auto& c : {Case{0, 8192}, Case{3000001, 8192}, Case{1, 1000000}, Case{content.size(), 8192}}) {
    write_all(dir / "f.part", content.substr(0, c.on_disk));
    HashPipe pipe;
    pipe.begin(dir / "f.part", static_cast<std::int64_t>(c.on_disk));
    for (std::size_t at = c.on_disk; at < content.size(); at += c.piece) {
      pipe.feed(content.data() + at, std::min(c.piece, content.size() - at));
    }
    std::string hex;
    EXPECT_EQ(pipe.finish(hex), static_cast<std::int64_t>(content.size())) << c.on_disk;
    EXPECT_EQ(hex, expected) << c.on_disk;
  }
}

TEST(HashPipe, AShortFileOrAStopGivesNoDigest) {
  if (!Sha256::available()) GTEST_SKIP() << "built without SHA-256";
  TempDir dir;
  write_all(dir / "short.part", "abc");
  HashPipe pipe;
  pipe.begin(dir / "short.part", 10);  // the file holds less than it should
  pipe.feed("def", 3);
  std::string hex;
  EXPECT_EQ(pipe.finish(hex), -1);

  // Stopped part-way and begun again, it starts from nothing.
  pipe.begin(dir / "short.part", 3);
  pipe.feed("zzz", 3);
  pipe.stop();
  EXPECT_EQ(pipe.finish(hex), -1) << "nothing to finish after a stop";
  pipe.begin(dir / "short.part", 0);
  pipe.feed("abc", 3);
  EXPECT_EQ(pipe.finish(hex), 3);
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace quorvel::test
