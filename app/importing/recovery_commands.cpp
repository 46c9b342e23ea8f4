/*
 * Serves the front end's list of interrupted operations and runs the roll-back of one of them as a
 * long operation. Listing does all its work under the StorageState lock, while a roll-back holds
 * that lock just long enough to copy the data directory and the configured folders, then works
 * from the copies. A roll-back request is decoded first, then checked against a fresh listing, and
 * reaches the engine's recovery once those checks pass. An error from a step ends the work and is
 * passed on as it is.
 */
#include "app/importing/recovery_commands.h"

#include <vector>

#include "app/lib/operation_frame.h"
#include "engine/core/preferences.h"
#include "engine/importing/pending_operations.h"
#include "engine/importing/transaction/recovery.h"
#include "engine/scan/installation.h"

namespace varnwick::app {

namespace {

constexpr std::string_view kRequestWhat = "struct RecoveryRequest";
// The length error in decode_recovery_request spells out the 3 by hand, so the two must change
// together.
constexpr std::size_t kRecoveryRequestFields = 3;

Json pending_to_json(const PendingOperation& operation) {
  Json object = Json::object();
  object["id"] = operation.id;
  object["root"] = operation.root;
  object["createdMs"] = operation.created_ms;
  object["fileCount"] = operation.file_count;
  object["status"] = operation.status;
  object["files"] = operation.files;
  return object;
}

// Steps before the lock: the operation must be pending now, its installation one of the user's,
// and the roll-back confirmed.
Result<void> check_request(const std::string& data_directory, const std::vector<std::string>& configured,
                           const RecoveryRequest& request) {
  // Listed afresh, since the operation may have been closed after the caller saw it. A listing
  // error is returned before the id is even looked for.
  auto pending = pending_operations(data_directory);
  if (!pending) return std::unexpected(pending.error());
  // Points into the vector held by `pending`, which must stay alive and unchanged until the root
  // has been read.
  const PendingOperation* found = nullptr;
  for (const PendingOperation& operation : *pending) {
    if (operation.id == request.id) found = &operation;
  }
  if (found == nullptr) return fail("RECOVERY_INVALID", "import.recoveryInvalid");
  if (auto known = require_known_installation(found->root, configured); !known) {
    return std::unexpected(known.error());
  }
  // Tested last, so an unconfirmed request with an unknown id answers RECOVERY_INVALID and not the
  // call for confirmation.
  if (!request.confirmed) return fail("IMPORT_FAILED", "import.confirmRequired");
  return {};
}

}  // namespace

json::Decoded<RecoveryRequest> decode_recovery_request(const Json& value) {
  RecoveryRequest request;
  if (value.is_array()) {
    // Checked before the indexing below, which relies on it. Two elements give "invalid length 2,
    // expected struct RecoveryRequest with 3 elements".
    if (value.size() != kRecoveryRequestFields) {
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected " +
                             std::string(kRequestWhat) + " with 3 elements");
    }
    auto id = json::as_string(value[0]);
    if (!id) return std::unexpected(id.error());
    auto operation_id = json::as_string(value[1]);
    if (!operation_id) return std::unexpected(operation_id.error());
    auto confirmed = json::as_bool(value[2]);
    if (!confirmed) return std::unexpected(confirmed.error());
    return RecoveryRequest{std::move(*id), std::move(*operation_id), *confirmed};
  }
  auto reader = json::ObjectReader::open(value, kRequestWhat);
  if (!reader) return std::unexpected(reader.error());
  VARNWICK_TRY(json::read_required(*reader, "id", json::as_string, request.id));
  VARNWICK_TRY(json::read_required(*reader, "operationId", json::as_string, request.operation_id));
  VARNWICK_TRY(json::read_required(*reader, "confirmed", json::as_bool, request.confirmed));
  // Comes after the three reads, so that a key none of them took, such as "extra", is refused.
  VARNWICK_TRY(reader->finish());
  return request;
}

CommandResult import_recoveries(CommandRequest& request) {
  StorageState& storage = request.states().storage;
  return request.run_blocking([&]() -> Result<Json> {
    auto data_directory = storage.data_directory->lock();
    if (!data_directory) return std::unexpected(data_directory.error());
    auto pending = pending_operations(**data_directory);
    if (!pending) return std::unexpected(pending.error());
    Json list = Json::array();
    for (const PendingOperation& operation : *pending) list.push_back(pending_to_json(operation));
    return list;
  });
}

CommandResult recover_import(CommandRequest& request) {
  // Decoded before run_long_operation, which needs the operation id, so a malformed request starts
  // no operation.
  auto recovery = request.args.read_object("request", decode_recovery_request);
  if (!recovery) return std::unexpected(recovery.error());

  StorageState& storage = request.states().storage;
  const SystemProbe& probe = *request.states().system_probe;
  OperationWork work = [&](OperationContext& operation) -> Result<OperationSuccess> {
    // Reported ahead of the checks, so a request that is then refused has reported this stage too.
    operation.progress.report(ProgressUpdate{.stage = "import.rollingBack",
                                             .completed_bytes = 0,
                                             .total_bytes = 0,
                                             .completed_files = 0,
                                             .total_files = 0,
                                             .cancellable = false});
    // Declared outside the block below so that the copies outlive the lock.
    std::string data_directory;
    std::vector<std::string> configured;
    {
      auto held = storage.data_directory->lock();
      if (!held) return std::unexpected(held.error());
      data_directory = **held;
      configured = read_preferences_view(data_directory).preferences.wow_directories;
    }
    if (auto checked = check_request(data_directory, configured, *recovery); !checked) {
      return std::unexpected(checked.error());
    }
    // The probe is used here and not in check_request, so the refusal while a game client runs
    // comes after the confirmation check.
    if (auto recovered = recover_operation(data_directory, recovery->id, configured, probe); !recovered) {
      return std::unexpected(recovered.error());
    }
    return OperationSuccess{Json(nullptr), true};
  };
  // `work` refers to this function's locals by reference, so it must not run after recover_import
  // has returned.
  return run_long_operation(
      request, LongOperation{OperationKind::recover, StartInstant::before_slot, recovery->operation_id, {}}, work);
}

}  // namespace varnwick::app
