/*
 * Compares the hasher and its hex text with a fixed digest and with the b3sum command, which must
 * be installed. Samples are hashed both at once and in pieces.
 */
#include "engine/archive/blake3_hash.h"

#include <gtest/gtest.h>

#include "tests/support/command_output.h"
#include "tests/support/sample_bytes.h"
#include "tests/support/temp_dir.h"

namespace varnwick {
namespace {

using testing::command_output;
using testing::shell_quote;

// With --no-names the command prints the digest alone, so once the newline is gone a working run
// leaves 64 digits.
std::string b3sum_of(const testing::TempDir& dir, const std::string& bytes) {
  std::string path = dir / "input.bin";
  testing::write_file(path, bytes);
  std::string line = command_output("b3sum --no-names " + shell_quote(path));
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

TEST(Blake3Test, EmptyInputMatchesPublishedDigest) {
  EXPECT_EQ(blake3_hex(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(Blake3Test, AgreesWithB3sum) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"one byte", "a"},
      {"one chunk of 1024", testing::pseudo_random_bytes(1024, 7)},
      {"one past a chunk", testing::pseudo_random_bytes(1025, 8)},
      {"1 MiB + 3 pseudo-random", testing::pseudo_random_bytes((1u << 20) + 3, 1)},
  };
  for (const Case& c : cases) {
    std::string expected = b3sum_of(dir, c.bytes);
    // Stops here if the command gave no digest, rather than comparing with an empty or partial
    // line.
    ASSERT_EQ(expected.size(), 64u) << c.name;
    EXPECT_EQ(blake3_hex(c.bytes), expected) << c.name;

    // Fed in uneven pieces, including empty ones, the digest is the same.
    Blake3Hasher hasher;
    std::size_t pos = 0;
    for (std::size_t step = 0; pos < c.bytes.size(); ++step) {
      // Step 0 gives an empty piece, step 1 gives 7,919 bytes, and step 9 wraps to 71,271 - 70,001
      // = 1,270. The last piece is cut to what is left.
      std::size_t len = std::min(c.bytes.size() - pos, (step * 7919) % 70001);
      hasher.update(std::string_view(c.bytes).substr(pos, len));
      pos += len;
    }
    EXPECT_EQ(to_hex(hasher.finalize()), expected) << c.name;
  }
}

TEST(Blake3Test, FinalizeLeavesTheHasherUsable) {
  Blake3Hasher hasher;
  hasher.update("ab");
  EXPECT_EQ(to_hex(hasher.finalize()), blake3_hex("ab"));
  hasher.update("c");
  EXPECT_EQ(to_hex(hasher.finalize()), blake3_hex("abc"));
}

TEST(Blake3Test, HexIsLowerCaseAndOrdered) {
  Blake3Digest digest{};
  digest[0] = 0xAB;
  digest[1] = 0x0F;
  // Bytes 2 to 30 stay zero, which makes 29 * 2 = 58 zero digits in the middle.
  digest[31] = 0xF0;
  std::string hex = to_hex(digest);
  EXPECT_EQ(hex, "ab0f" + std::string(58, '0') + "f0");
}

}  // namespace
}  // namespace varnwick
