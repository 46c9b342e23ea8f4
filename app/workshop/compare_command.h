// compare_installations: compares a source (an installation or a .varnwick archive) with a
// destination installation as a long operation (slot, progress, cancellation, outcome events
// and log entry) and answers the report as compact JSON.
#pragma once

#include <string>

#include "app/lib/dispatcher.h"
#include "app/lib/managed_states.h"
#include "engine/compare/compare_installations.h"
#include "engine/core/strict_json.h"

namespace varnwick::app {

// The command's one argument, under the key `request`.
struct CompareRequest {
  std::string source;
  std::string destination;
  bool archive = false;
  std::string operation_id;

  bool operator==(const CompareRequest&) const = default;
};

// An object with exactly the keys `source`, `destination` (path strings), `archive` (bool)
// and `operationId` (string), or an array of the four values in that order.
json::Decoded<CompareRequest> decode_compare_request(const Json& value);

// "source_only", "destination_only", "identical", "changed" or "unverified".
std::string_view comparison_status_text(ComparisonStatus status);
// Adds the member `status` with the status's text.
void write_comparison_status(Json& object, ComparisonStatus status);

// {"files", "addons", "archiveMode"}, each file {"source", "destination", "sourceHash",
// "destinationHash", "status", "configuration"} and each addon {"name", "sourceVersion",
// "destinationVersion", "status", "versionDiffers"}, in that order; what is absent is null,
// never "".
Json comparison_report_json(const ComparisonReport& report);

// Reads the installation list under the StorageState lock (held for that alone; poisoned:
// "STORAGE_UNAVAILABLE"), then runs compare_sides with no lock held.
Result<ComparisonReport> compare_installations_task(StorageState& storage, const CompareSides& sides,
                                                    const CancelFlag& cancel, ProgressEmitter& progress);

// Argument `request` (CompareRequest). A failed worker task gives "STORAGE_UNAVAILABLE" /
// "errors.storage".
CommandResult compare_installations(CommandRequest& request);

}  // namespace varnwick::app
