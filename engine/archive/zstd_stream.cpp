#include "engine/archive/zstd_stream.h"

#include <zstd.h>
#include <zstd_errors.h>

namespace varnwick {

namespace detail {
void ZstdCCtxFree::operator()(void* ctx) const { ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(ctx)); }
void ZstdDCtxFree::operator()(void* ctx) const { ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(ctx)); }
}  // namespace detail

namespace {

ZstdError decode_error(size_t code) {
  switch (ZSTD_getErrorCode(code)) {
    case ZSTD_error_frameParameter_windowTooLarge: return ZstdError::window_too_large;
    case ZSTD_error_memory_allocation: return ZstdError::no_context;
    default: return ZstdError::corrupt_frame;
  }
}

}  // namespace

// --- encoder -------------------------------------------------------------------------------

ZstdFrameEncoder::ZstdFrameEncoder(void* ctx, ByteSink sink, std::size_t output_chunk)
    : ctx_(ctx), sink_(std::move(sink)), buffer_(output_chunk, '\0') {}

ZstdResult<ZstdFrameEncoder> ZstdFrameEncoder::create(ByteSink sink, std::size_t output_chunk) {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  if (ctx == nullptr) return std::unexpected(ZstdError::no_context);
  ZstdFrameEncoder encoder(ctx, std::move(sink), output_chunk == 0 ? kZstdEncoderChunk : output_chunk);
  const std::pair<ZSTD_cParameter, int> params[] = {
      {ZSTD_c_compressionLevel, kZstdLevel},
      {ZSTD_c_windowLog, kZstdWindowLog},
      {ZSTD_c_checksumFlag, 0},
  };
  for (const auto& [param, value] : params) {
    if (ZSTD_isError(ZSTD_CCtx_setParameter(ctx, param, value))) {
      return std::unexpected(ZstdError::parameter_refused);
    }
  }
  return encoder;
}

ZstdResult<> ZstdFrameEncoder::fail(ZstdError error) {
  failed_ = error;
  return std::unexpected(error);
}

ZstdResult<> ZstdFrameEncoder::write(std::string_view bytes) {
  if (failed_) return std::unexpected(*failed_);
  if (finished_) return fail(ZstdError::stream_closed);
  // Nothing is passed to the library for an empty piece: a first call that ends the frame is
  // how an empty input gets its content size, whatever empty pieces came before.
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  auto* ctx = static_cast<ZSTD_CCtx*>(ctx_.get());
  while (in.pos < in.size) {
    ZSTD_outBuffer out{buffer_.data(), buffer_.size(), 0};
    size_t rc = ZSTD_compressStream2(ctx, &out, &in, ZSTD_e_continue);
    if (ZSTD_isError(rc)) return fail(ZstdError::compression_failed);
    if (out.pos > 0 && !sink_(std::string_view(buffer_.data(), out.pos))) return fail(ZstdError::sink_refused);
  }
  return {};
}

ZstdResult<> ZstdFrameEncoder::finish() {
  if (failed_) return std::unexpected(*failed_);
  if (finished_) return fail(ZstdError::stream_closed);
  ZSTD_inBuffer in{nullptr, 0, 0};
  auto* ctx = static_cast<ZSTD_CCtx*>(ctx_.get());
  for (;;) {
    ZSTD_outBuffer out{buffer_.data(), buffer_.size(), 0};
    size_t remaining = ZSTD_compressStream2(ctx, &out, &in, ZSTD_e_end);
    if (ZSTD_isError(remaining)) return fail(ZstdError::compression_failed);
    if (out.pos > 0 && !sink_(std::string_view(buffer_.data(), out.pos))) return fail(ZstdError::sink_refused);
    if (remaining == 0) break;
  }
  finished_ = true;
  return {};
}

ZstdResult<> ZstdFrameEncoder::reset() {
  // A session reset keeps the parameters (level, window log, no checksum) and drops the
  // pledged size, the history and any error of the last frame.
  if (ZSTD_isError(ZSTD_CCtx_reset(static_cast<ZSTD_CCtx*>(ctx_.get()), ZSTD_reset_session_only))) {
    return fail(ZstdError::parameter_refused);
  }
  failed_.reset();
  finished_ = false;
  return {};
}

// --- decoder -------------------------------------------------------------------------------

ZstdFrameDecoder::ZstdFrameDecoder(void* ctx, ByteSink sink, std::size_t output_chunk)
    : ctx_(ctx), sink_(std::move(sink)), buffer_(output_chunk, '\0') {}

ZstdResult<ZstdFrameDecoder> ZstdFrameDecoder::create(ByteSink sink, std::size_t output_chunk) {
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  if (ctx == nullptr) return std::unexpected(ZstdError::no_context);
  ZstdFrameDecoder decoder(ctx, std::move(sink), output_chunk == 0 ? kZstdDecoderChunk : output_chunk);
  if (ZSTD_isError(ZSTD_DCtx_setParameter(ctx, ZSTD_d_windowLogMax, kZstdWindowLog))) {
    return std::unexpected(ZstdError::parameter_refused);
  }
  return decoder;
}

ZstdResult<> ZstdFrameDecoder::fail(ZstdError error) {
  failed_ = error;
  return std::unexpected(error);
}

ZstdResult<> ZstdFrameDecoder::write(std::string_view bytes) {
  if (failed_) return std::unexpected(*failed_);
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  auto* ctx = static_cast<ZSTD_DCtx*>(ctx_.get());
  for (;;) {
    if (complete_) {
      // The library would start on a next frame; one frame is all an entry may hold.
      if (in.pos < in.size) return fail(ZstdError::trailing_data);
      return {};
    }
    ZSTD_outBuffer out{buffer_.data(), buffer_.size(), 0};
    size_t hint = ZSTD_decompressStream(ctx, &out, &in);
    if (ZSTD_isError(hint)) return fail(decode_error(hint));
    if (out.pos > 0 && !sink_(std::string_view(buffer_.data(), out.pos))) return fail(ZstdError::sink_refused);
    if (hint == 0) {
      complete_ = true;
      continue;
    }
    // A full output buffer may leave decoded bytes inside the library: go on draining.
    if (in.pos == in.size && out.pos < out.size) return {};
  }
}

ZstdResult<> ZstdFrameDecoder::finish() {
  if (failed_) return std::unexpected(*failed_);
  if (!complete_) return fail(ZstdError::truncated_frame);
  return {};
}

ZstdResult<> ZstdFrameDecoder::reset() {
  // A session reset keeps the window limit and ends the frame in progress.
  if (ZSTD_isError(ZSTD_DCtx_reset(static_cast<ZSTD_DCtx*>(ctx_.get()), ZSTD_reset_session_only))) {
    return fail(ZstdError::parameter_refused);
  }
  failed_.reset();
  complete_ = false;
  return {};
}

}  // namespace varnwick
