/*
 * Checks the streaming zstd encoder and decoder against the `zstd` command-line tool, against each
 * other and on bad input, so the tests that build frames with the tool need it to be runnable from
 * the shell. Shared helpers cut data into uneven pieces, push them through a fresh encoder or
 * decoder and collect what the sink receives. The later tests drive one encoder or decoder by
 * hand, to look at errors that stick, at chunk sizes and at what a reset leaves behind.
 */
#include "engine/archive/zstd_stream.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/command_output.h"
#include "tests/support/sample_bytes.h"
#include "tests/support/temp_dir.h"

namespace varnwick {
namespace {

using testing::command_output;
using testing::shell_quote;

// Cuts `bytes` into pieces of varying sizes (some empty) and hands each to `take`.
template <typename Take>
void feed_unevenly(std::string_view bytes, std::size_t largest, Take take) {
  // `largest` must be at least 1: with 0 each length would be 0 and a non-empty input would never
  // end. For any other value a length of 1 comes back every `largest + 1` steps, so the loop
  // always advances.
  std::size_t pos = 0;
  // The `step == 0` test makes an empty input still produce one call, with an empty piece.
  for (std::size_t step = 0; pos < bytes.size() || step == 0; ++step) {
    // With `largest` 17 the lengths run 1, 0, 17, 16 and so on down to 2, then repeat; with 1 they
    // alternate between 1 and 0. The last piece is cut to what is left.
    std::size_t len = std::min(bytes.size() - pos, (step * 7919 + 1) % (largest + 1));
    take(bytes.substr(pos, len));
    pos += len;
  }
}

std::string compress(std::string_view input, std::size_t piece) {
  std::string frame;
  auto encoder = ZstdFrameEncoder::create([&](std::string_view chunk) {
    frame += chunk;
    return true;
  });
  EXPECT_TRUE(encoder.has_value());
  if (!encoder) return {};
  feed_unevenly(input, piece, [&](std::string_view p) { EXPECT_TRUE(encoder->write(p).has_value()); });
  // The frame is whole only after this call, since the encoder may hold bytes back until then.
  EXPECT_TRUE(encoder->finish().has_value());
  return frame;
}

// `output` keeps whatever reached the sink before a failure, so a test can check both the error
// and the data delivered ahead of it.
struct Decoded {
  std::string output;
  ZstdResult<> result;  // first error of write() or finish()
};

Decoded decompress(std::string_view frame, std::size_t piece) {
  Decoded d{{}, {}};
  auto decoder = ZstdFrameDecoder::create([&](std::string_view chunk) {
    EXPECT_LE(chunk.size(), kZstdDecoderChunk);
    d.output += chunk;
    return true;
  });
  if (!decoder) {
    d.result = std::unexpected(decoder.error());
    return d;
  }
  feed_unevenly(frame, piece, [&](std::string_view p) {
    // Pieces after the first error are skipped, and finish() below runs only if every write
    // passed, so `result` holds the error where it first arose.
    if (!d.result) return;
    d.result = decoder->write(p);
  });
  if (d.result) d.result = decoder->finish();
  return d;
}

std::string cli_frame(const testing::TempDir& dir, const std::string& input, const std::string& options) {
  std::string path = dir / "input.bin";
  testing::write_file(path, input);
  // The input arrives on standard input rather than as a named file, so the tool has no file size
  // to announce, just as the encoder announces none.
  return command_output("zstd " + options + " -c < " + shell_quote(path));
}

// These options mirror kZstdLevel, kZstdWindowLog and the disabled checksum, and must change along
// with them. One thread is asked for because splitting the work into jobs can change the frame's
// bytes.
const std::string kCliOptions = "-3 --single-thread --no-check --zstd=wlog=23";

struct Sample {
  const char* name;
  std::string bytes;
};

std::vector<Sample> samples() {
  std::string mixed = testing::pseudo_random_bytes(3u << 20, 11);
  std::string text = testing::repetitive_text(3u << 20);
  // Random and repetitive stretches taking turns, so some blocks compress and some are stored.
  for (std::size_t at = 0; at < mixed.size(); at += 512 * 1024) {
    // Each 512 KiB stretch gets text in its first half and keeps random bytes in its second, six
    // times over 3 MiB. Both strings have the same length, so the source offset stays in range.
    std::copy_n(text.begin() + at, std::min<std::size_t>(256 * 1024, mixed.size() - at), mixed.begin() + at);
  }
  return {
      {"empty", ""},
      {"one byte", "x"},
      {"small text", "[Settings]\nname=value\nother=value value value\n"},
      {"3 MiB repetitive", text},
      {"3 MiB random and repetitive", mixed},
      {"9 MiB, larger than the window", testing::repetitive_text(9u << 20) + testing::pseudo_random_bytes(77, 3)},
  };
}

TEST(ZstdStreamTest, FramesAreByteIdenticalToTheCli) {
  testing::TempDir dir;
  for (const Sample& s : samples()) {
    std::string expected = cli_frame(dir, s.bytes, kCliOptions);
    // Even an empty input compresses to a non-empty frame, so an empty string here means the tool
    // produced nothing.
    ASSERT_FALSE(expected.empty()) << s.name;
    // Whole input at once, and cut into uneven pieces (tiny ones too): the same frame.
    for (std::size_t piece : {s.bytes.size() + 1, std::size_t{100003}, std::size_t{17}}) {
      // Comparing inside EXPECT_TRUE keeps megabytes of binary out of a failure message.
      EXPECT_TRUE(compress(s.bytes, piece) == expected) << s.name << ", pieces up to " << piece;
    }
  }
}

TEST(ZstdStreamTest, FrameCarriesNoChecksumAndNoSizeForNonEmptyInput) {
  std::string frame = compress("some bytes", 64);
  ASSERT_GE(frame.size(), 6u);
  // Bytes 0 to 3 are the magic number; byte 4 is the frame header descriptor.
  unsigned char descriptor = static_cast<unsigned char>(frame[4]);
  EXPECT_EQ(descriptor & 0x04, 0) << "checksum flag";
  EXPECT_EQ(descriptor & 0xC0, 0) << "content size field";
  // This bit matters to the next check too: a single-segment frame has no window descriptor, and
  // byte 5 would mean something else.
  EXPECT_EQ(descriptor & 0x20, 0) << "single segment";
  // Window descriptor: exponent 23 - 10, mantissa 0.
  EXPECT_EQ(static_cast<unsigned char>(frame[5]), (23 - 10) << 3);
}

TEST(ZstdStreamTest, RoundTripAndCliFramesDecode) {
  testing::TempDir dir;
  for (const Sample& s : samples()) {
    std::string frame = compress(s.bytes, 65536);
    for (std::size_t piece : {std::size_t{1} << 30, std::size_t{65536}, std::size_t{1}}) {
      // Feeding single bytes is kept to small frames, to bound the number of calls.
      if (piece == 1 && frame.size() > 200000) continue;
      Decoded d = decompress(frame, piece);
      ASSERT_TRUE(d.result.has_value()) << s.name << " piece " << piece;
      EXPECT_TRUE(d.output == s.bytes) << s.name << " piece " << piece;
    }
    // Level 19 with the tool's default checksum differs from what the encoder writes, so decoding
    // is not tied to the encoder's own settings.
    Decoded cli = decompress(cli_frame(dir, s.bytes, "-19 --single-thread"), 65536);
    ASSERT_TRUE(cli.result.has_value()) << s.name;
    EXPECT_TRUE(cli.output == s.bytes) << s.name;
  }
}

TEST(ZstdStreamTest, DecoderRefusals) {
  testing::TempDir dir;
  std::string input = testing::repetitive_text(300000);
  std::string frame = compress(input, 65536);
  std::string big_window = cli_frame(dir, input, "-3 --single-thread --no-check --zstd=wlog=24");
  std::string small_window = cli_frame(dir, input, "-3 --single-thread --no-check --zstd=wlog=22");
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t piece;
    ZstdError error;  // only with ok == false
    bool ok;
  };
  // Six bytes hold the magic number, descriptor and window descriptor. That is enough to refuse a
  // window of 2^24 before any block arrives, while the same length cut from an acceptable frame is
  // merely truncated.
  const Case cases[] = {
      {"window log 22 accepted", small_window, 4096, {}, true},
      {"window log 24 refused", big_window, 4096, ZstdError::window_too_large, false},
      {"window log 24, header alone", big_window.substr(0, 6), 1, ZstdError::window_too_large, false},
      {"no input", "", 1, ZstdError::truncated_frame, false},
      {"header only", frame.substr(0, 6), 1, ZstdError::truncated_frame, false},
      {"last byte missing", frame.substr(0, frame.size() - 1), 4096, ZstdError::truncated_frame, false},
      {"half the frame", frame.substr(0, frame.size() / 2), 4096, ZstdError::truncated_frame, false},
      {"extra byte in the same piece", frame + "x", frame.size() + 1, ZstdError::trailing_data, false},
      {"extra byte in a later piece", frame + "x", 4096, ZstdError::trailing_data, false},
      {"second frame", frame + compress("more", 4), 4096, ZstdError::trailing_data, false},
      {"not a frame", "this is not zstd at all", 8, ZstdError::corrupt_frame, false},
      {"damaged block", frame.substr(0, 20) + std::string(frame.size() - 20, '\xFF'), 4096,
       ZstdError::corrupt_frame, false},
  };
  for (const Case& c : cases) {
    Decoded d = decompress(c.bytes, c.piece);
    if (c.ok) {
      EXPECT_TRUE(d.result.has_value()) << c.name;
      EXPECT_TRUE(d.output == input) << c.name;
    } else {
      // This must be fatal, because error() may not be called on a result that holds success.
      ASSERT_FALSE(d.result.has_value()) << c.name;
      EXPECT_EQ(d.result.error(), c.error) << c.name;
    }
  }
}

TEST(ZstdStreamTest, TrailingDataComesAfterTheWholeOutput) {
  std::string input = testing::repetitive_text(500000);
  Decoded d = decompress(compress(input, 65536) + "junk", 1u << 30);
  ASSERT_FALSE(d.result.has_value());
  EXPECT_EQ(d.result.error(), ZstdError::trailing_data);
  EXPECT_TRUE(d.output == input);
}

TEST(ZstdStreamTest, SinkRefusalStopsAndSticks) {
  std::string input = testing::pseudo_random_bytes(200000, 5);
  int calls = 0;
  // Accepts the first chunk and refuses the second. 200000 random bytes barely compress, so they
  // fill the 32 KiB output buffer more than once.
  auto encoder = ZstdFrameEncoder::create([&](std::string_view) { return ++calls < 2; });
  ASSERT_TRUE(encoder.has_value());
  ZstdResult<> result = encoder->write(input);
  if (result) result = encoder->finish();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ZstdError::sink_refused);
  EXPECT_EQ(calls, 2);
  // The stored error is returned again without touching the sink.
  EXPECT_EQ(encoder->finish().error(), ZstdError::sink_refused);

  std::string frame = compress(input, 65536);
  auto decoder = ZstdFrameDecoder::create([](std::string_view) { return false; });
  ASSERT_TRUE(decoder.has_value());
  EXPECT_EQ(decoder->write(frame).error(), ZstdError::sink_refused);
  // Even an empty write reports the earlier error, as it is checked before the input.
  EXPECT_EQ(decoder->write("").error(), ZstdError::sink_refused);
}

TEST(ZstdStreamTest, EncoderRefusesUseAfterFinish) {
  std::string frame;
  auto encoder = ZstdFrameEncoder::create([&](std::string_view chunk) {
    frame += chunk;
    return true;
  });
  ASSERT_TRUE(encoder.has_value());
  ASSERT_TRUE(encoder->write("abc").has_value());
  ASSERT_TRUE(encoder->finish().has_value());
  std::string first = frame;
  EXPECT_EQ(encoder->write("more").error(), ZstdError::stream_closed);
  EXPECT_EQ(frame, first);
}

TEST(ZstdStreamTest, EncoderOutputChunksStayWithinTheBuffer) {
  std::size_t largest = 0;
  auto encoder = ZstdFrameEncoder::create([&](std::string_view chunk) {
    largest = std::max(largest, chunk.size());
    return true;
  });
  ASSERT_TRUE(encoder.has_value());
  ASSERT_TRUE(encoder->write(testing::pseudo_random_bytes(1u << 20, 9)).has_value());
  ASSERT_TRUE(encoder->finish().has_value());
  // Random data makes blocks larger than the output buffer, so some chunks must fill it exactly;
  // equality proves the limit is both kept and reached.
  EXPECT_EQ(largest, kZstdEncoderChunk);
}

TEST(ZstdStreamTest, ResetEncoderMakesFramesOfAFreshOne) {
  std::string frame;
  bool refuse = false;
  auto encoder = ZstdFrameEncoder::create([&](std::string_view chunk) {
    if (refuse) return false;
    frame += chunk;
    return true;
  });
  ASSERT_TRUE(encoder.has_value());
  // A frame left half-written, then one whose sink failed: neither may leak into what follows.
  ASSERT_TRUE(encoder->write(testing::repetitive_text(200000)).has_value());
  ASSERT_TRUE(encoder->reset().has_value());
  refuse = true;
  // The input exceeds one 128 KiB block, so output, and with it the refusal, comes during write()
  // rather than waiting for finish().
  EXPECT_FALSE(encoder->write(testing::pseudo_random_bytes(400000, 4)).has_value());
  refuse = false;
  for (const Sample& s : samples()) {
    // The first round clears the sink failure, later rounds the finished state; without it write()
    // would be refused.
    ASSERT_TRUE(encoder->reset().has_value()) << s.name;
    frame.clear();
    feed_unevenly(s.bytes, 100003, [&](std::string_view p) { ASSERT_TRUE(encoder->write(p).has_value()); });
    ASSERT_TRUE(encoder->finish().has_value()) << s.name;
    // The reference comes from a new encoder fed with a different split, so neither earlier frames
    // nor piece sizes may affect the bytes.
    EXPECT_TRUE(frame == compress(s.bytes, s.bytes.size() + 1)) << s.name;
  }
}

TEST(ZstdStreamTest, ResetDecoderDecodesTheNextFrameAlone) {
  std::string first = testing::repetitive_text(400000);
  std::string second = testing::pseudo_random_bytes(150000, 12);
  std::string output;
  auto decoder = ZstdFrameDecoder::create([&](std::string_view chunk) {
    output += chunk;
    return true;
  });
  ASSERT_TRUE(decoder.has_value());
  // Stopped inside a frame, then failed on garbage: the reset clears both.
  std::string first_frame = compress(first, 65536);
  ASSERT_TRUE(decoder->write(std::string_view(first_frame).substr(0, first_frame.size() / 2)).has_value());
  ASSERT_TRUE(decoder->reset().has_value());
  EXPECT_EQ(decoder->write("not a frame at all").error(), ZstdError::corrupt_frame);
  for (const std::string& input : {first, second, first}) {
    // After a completed frame, the next one would be refused as trailing data without this reset.
    ASSERT_TRUE(decoder->reset().has_value());
    // Also drops what the half-decoded frame had already delivered, which a reset does not take
    // back.
    output.clear();
    std::string frame = compress(input, 65536);
    feed_unevenly(frame, 65536, [&](std::string_view p) { ASSERT_TRUE(decoder->write(p).has_value()); });
    ASSERT_TRUE(decoder->finish().has_value());
    EXPECT_TRUE(output == input);
  }
}

}  // namespace
}  // namespace varnwick
