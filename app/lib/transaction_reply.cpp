/*
 * Wraps an emitter as a transaction's progress callback and turns an apply result into a JSON
 * object.
 */
#include "app/lib/transaction_reply.h"

#include "engine/core/utf8_text.h"

namespace varnwick::app {

TransactionProgress transaction_progress(ProgressEmitter& emitter) {
  // Captures the emitter by reference, so it must outlive the returned callback.
  return [&emitter](std::string_view stage, std::uint64_t completed, std::uint64_t total, bool cancellable) {
    emitter.report(ProgressUpdate{.stage = stage,
                                  .completed_bytes = 0,
                                  .total_bytes = 0,
                                  .completed_files = completed,
                                  .total_files = total,
                                  .cancellable = cancellable});
  };
}

Json write_apply_result(const ApplyResult& result) {
  Json out = Json::object();
  out["written"] = result.written;
  // A path is raw bytes: a stray 0xFF becomes U+FFFD here.
  out["backup"] = decode_utf8_lossy(result.backup);
  out["operationId"] = result.operation_id;
  out["stagingRetained"] = result.staging_retained;
  return out;
}

}  // namespace varnwick::app
