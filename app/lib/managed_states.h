// The five states the application keeps for its commands, created once at start-up in this
// order and alive as long as the application. Commands reach them through ManagedStates.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/lib/plan_slot.h"
#include "engine/core/app_error.h"
#include "app/lib/poison_mutex.h"
#include "engine/scan/process_probe.h"
#include "engine/core/progress.h"

namespace varnwick::app {

// The one long operation that may run at a time. Its cancel flag is set by cancel_scan and
// polled by the running work; the slot and the work each hold a reference.
struct ActiveOperation {
  std::string operation_id;
  CancelFlag cancel;
};

// Content types of the later states; each comes with the commands that prepare it.
struct PreparedExport;
struct ImportPlan;
struct RestorePlan;

// The data directory. The running program keeps it nowhere else.
struct StorageState {
  explicit StorageState(std::string data_directory)
      : data_directory(std::make_shared<PoisonMutex<std::string>>(std::move(data_directory))) {}
  std::shared_ptr<PoisonMutex<std::string>> data_directory;
};

// The configured installation list, read under the StorageState lock; with `data_directory`
// also the directory it came from. Unreadable preferences give an empty list.
Result<std::vector<std::string>> configured_installations(StorageState& storage,
                                                          std::string* data_directory = nullptr);

// The single active-operation slot; empty when no long operation runs.
struct InventoryState {
  PoisonMutex<std::optional<ActiveOperation>> slot;
};

// The prepared export, if any (null when none).
struct ExportState {
  std::shared_ptr<PlanSlot<PreparedExport>> prepared = std::make_shared<PlanSlot<PreparedExport>>();
};

// The prepared import plan, if any (null when none).
struct ImportState {
  std::shared_ptr<PlanSlot<ImportPlan>> prepared = std::make_shared<PlanSlot<ImportPlan>>();
};

// The prepared restore plan, if any (null when none).
struct RestoreState {
  std::shared_ptr<PlanSlot<RestorePlan>> prepared = std::make_shared<PlanSlot<RestorePlan>>();
};

// All managed states; members are constructed in registration order. Beside them, the system
// queries (install locations, running game clients) the commands ask, chosen once at start-up
// so that tests can answer them.
struct ManagedStates {
  explicit ManagedStates(std::string data_directory,
                         std::shared_ptr<const SystemProbe> system_probe = std::make_shared<HostSystemProbe>())
      : storage(std::move(data_directory)), system_probe(std::move(system_probe)) {}

  StorageState storage;
  InventoryState inventory;
  ExportState exports;
  ImportState imports;
  RestoreState restores;
  std::shared_ptr<const SystemProbe> system_probe;
};

}  // namespace varnwick::app
