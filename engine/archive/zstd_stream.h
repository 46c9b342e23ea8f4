// Streaming zstd for archive entries: each entry is exactly one frame, written at level 3 with
// an 8 MiB window (log 23) and read back with the window limited to the same 8 MiB, so memory
// stays bounded whatever the entry's size. Output goes to a sink in chunks.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace varnwick {

inline constexpr int kZstdLevel = 3;
inline constexpr int kZstdWindowLog = 23;
inline constexpr std::size_t kZstdEncoderChunk = 32 * 1024;
inline constexpr std::size_t kZstdDecoderChunk = 128 * 1024;

// What went wrong in a zstd stream; callers map these to their own errors.
enum class ZstdError {
  no_context,          // a context could not be created
  parameter_refused,   // the library refused a parameter
  compression_failed,  // the compressor reported an error
  window_too_large,    // the frame needs a window above 2^23 bytes
  corrupt_frame,       // not a zstd frame, or damaged
  truncated_frame,     // the input ended inside the frame
  trailing_data,       // bytes follow the end of the frame
  sink_refused,        // the sink did not take a chunk
  stream_closed,       // used after finish()
};

// Receives each output chunk whole; returning false stops the stream with `sink_refused` (the
// sink keeps its own reason).
using ByteSink = std::function<bool(std::string_view chunk)>;

template <typename T = void>
using ZstdResult = std::expected<T, ZstdError>;

namespace detail {
struct ZstdCCtxFree {
  void operator()(void* ctx) const;
};
struct ZstdDCtxFree {
  void operator()(void* ctx) const;
};
}  // namespace detail

// Compresses one input, fed in pieces of any size, into exactly one frame: level 3, window
// log 23, no checksum, no dictionary, the input size not announced (so a non-empty input
// carries no content size; an empty one gets the library's content size 0). The frame bytes
// do not depend on how the input was split, nor on what the context compressed before its
// last reset. Any error is final until reset().
class ZstdFrameEncoder {
 public:
  static ZstdResult<ZstdFrameEncoder> create(ByteSink sink, std::size_t output_chunk = kZstdEncoderChunk);

  ZstdResult<> write(std::string_view bytes);
  // Ends the frame and hands every byte still held to the sink.
  ZstdResult<> finish();
  // Drops the frame in progress (its bytes already given to the sink stay given) and makes
  // the encoder ready for a new frame, byte-identical to one from a fresh encoder. The
  // context and its tables are kept, so one encoder can serve many files.
  ZstdResult<> reset();

 private:
  ZstdFrameEncoder(void* ctx, ByteSink sink, std::size_t output_chunk);
  ZstdResult<> fail(ZstdError error);

  std::unique_ptr<void, detail::ZstdCCtxFree> ctx_;
  ByteSink sink_;
  std::string buffer_;
  std::optional<ZstdError> failed_;
  bool finished_ = false;
};

// Decodes exactly one frame from input fed in pieces, with the window limited to 2^23 bytes
// and no dictionary. Any byte after the frame's end fails with `trailing_data`; by then the
// frame's whole output has gone to the sink. Any error is final until reset().
class ZstdFrameDecoder {
 public:
  static ZstdResult<ZstdFrameDecoder> create(ByteSink sink, std::size_t output_chunk = kZstdDecoderChunk);

  ZstdResult<> write(std::string_view bytes);
  // Whether the frame has ended and all its output was delivered.
  bool frame_complete() const { return complete_; }
  // Declares the end of the input: `truncated_frame` when the frame has not ended.
  ZstdResult<> finish();
  // Forgets the frame in progress and any error, ready to decode a new frame with the same
  // window limit; the context and its window buffer are kept for reuse.
  ZstdResult<> reset();

 private:
  ZstdFrameDecoder(void* ctx, ByteSink sink, std::size_t output_chunk);
  ZstdResult<> fail(ZstdError error);

  std::unique_ptr<void, detail::ZstdDCtxFree> ctx_;
  ByteSink sink_;
  std::string buffer_;
  std::optional<ZstdError> failed_;
  bool complete_ = false;
};

}  // namespace varnwick
