// Rolling back one pending operation on the user's request: the part of recover_import that
// works under the operation lock.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "engine/core/app_error.h"
#include "engine/scan/process_probe.h"

namespace varnwick {

// Rolls back the pending operation `id` of `data_directory`. In order: the id follows the
// operation id rule ("IMPORT_FAILED" / "import.recoveryInvalid"); the operation area is
// made sure of (ensure_operations_dir); its lock is taken ("import.busy") and held to the end;
// the journal is loaded under the lock (load_journal's errors) and its root must still be one of
// `configured` (require_known_installation's error: the list the caller checked was read
// before the lock); the data directory lies outside that root ("import.dataInsideGame"); a
// journal that finished meanwhile: "IMPORT_FAILED" / "import.recoveryInvalid"; `recoveredMs`
// from `clock` ("import.io" before 1970). A "preparing" journal touched no game file: it is
// written "rolled_back" and its staged copies removed (a failure there is ignored); any other
// goes through recover_transaction.
Result<void> recover_operation(const std::string& data_directory, std::string_view id,
                               std::span<const std::string> configured, const SystemProbe& probe = host_system_probe(),
                               const std::function<Result<std::uint64_t>()>& clock = {});

}  // namespace varnwick
