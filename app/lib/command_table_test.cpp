// The real command table against the list of commands the front end may call.
#include <algorithm>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "app/lib/dispatcher.h"

namespace varnwick::app {
namespace {

// The part of a row that is compared, held as owned strings. The handler is left out because it is
// only checked for being set.
struct Expected {
  std::string code;
  std::string key;
  // False by default, so a row of the list mentions the thread only when its command runs on the
  // calling one.
  bool on_calling_thread = false;
};

// Each command joins this list with its row of the table when it is built.
const std::map<std::string, Expected> kExpected = {
    {"load_preferences", {"STORAGE_UNAVAILABLE", "errors.storage"}},
    {"save_preferences", {"STORAGE_UNAVAILABLE", "errors.storage"}},
    {"change_data_directory", {"STORAGE_UNAVAILABLE", "errors.storage"}},
    {"read_technical_log", {"STORAGE_UNAVAILABLE", "errors.storage"}},
    {"set_technical_log_level", {"STORAGE_UNAVAILABLE", "errors.storage"}},
    {"clear_technical_log", {"STORAGE_UNAVAILABLE", "errors.storage"}},
    {"browse_path", {"FILE_DIALOG", "browse.error"}},
    {"cancel_scan", {"STORAGE_UNAVAILABLE", "errors.storage", /*on_calling_thread=*/true}},
    {"list_installations", {"STORAGE_UNAVAILABLE", "errors.storage"}},
    {"add_installation", {"STORAGE_UNAVAILABLE", "errors.storage"}},
    {"remove_installation", {"STORAGE_UNAVAILABLE", "errors.storage"}},
    {"select_installation", {"STORAGE_UNAVAILABLE", "errors.storage"}},
    {"scan_installation", {"SCAN_FAILED", "errors.scanRead"}},
    {"import_recoveries", {"STORAGE_UNAVAILABLE", "errors.storage"}},
    {"recover_import", {"IMPORT_IO", "import.recoveryRequired"}},
    {"compare_installations", {"STORAGE_UNAVAILABLE", "errors.storage"}},
    {"prepare_restore", {"STORAGE_UNAVAILABLE", "errors.storage"}},
    {"restore_backup", {"STORAGE_UNAVAILABLE", "errors.storage"}},
    {"prepare_export", {"EXPORT_IO", "export.io"}},
    {"run_export", {"EXPORT_IO", "export.io"}},
    {"export_defaults", {"STORAGE_UNAVAILABLE", "errors.storage"}},
    {"analyze_import", {"IMPORT_IO", "import.io"}},
    {"run_import", {"IMPORT_IO", "import.recoveryRequired"}},
    {"operation_history", {"STORAGE_UNAVAILABLE", "errors.storage"}},
    {"backup_detail", {"STORAGE_UNAVAILABLE", "errors.storage"}},
    {"verify_backup", {"STORAGE_UNAVAILABLE", "errors.storage"}},
    {"delete_backup", {"STORAGE_UNAVAILABLE", "errors.storage"}},
};

// Compares in both directions: each expected command must be in the table with the same code, key
// and thread flag, and each table row must be expected. A command added on one side alone
// therefore fails. Handlers are not called, so a name paired with the wrong handler would still
// pass.
TEST(CommandTable, HoldsExactlyTheCommandsWithTheirTaskFailuresAndThreads) {
  std::map<std::string, Expected> actual;
  for (const CommandEntry& entry : command_table()) {
    EXPECT_NE(entry.handler, nullptr) << entry.name;
    // emplace keeps the first row of a name and reports false for a later one. Without checking
    // that result, a duplicate would vanish in the map and the comparisons below would not notice
    // it.
    bool fresh = actual
                     .emplace(std::string(entry.name),
                              Expected{std::string(entry.task_failure.code().view()),
                                       std::string(entry.task_failure.key().view()), entry.on_calling_thread})
                     .second;
    EXPECT_TRUE(fresh) << "listed twice: " << entry.name;
  }
  for (const auto& [name, expected] : kExpected) {
    auto found = actual.find(name);
    if (found == actual.end()) {
      ADD_FAILURE() << "missing: " << name;
      // Goes on to the next name, so one run reports all missing commands and the end iterator is
      // not dereferenced below.
      continue;
    }
    EXPECT_EQ(found->second.code, expected.code) << name;
    EXPECT_EQ(found->second.key, expected.key) << name;
    EXPECT_EQ(found->second.on_calling_thread, expected.on_calling_thread) << name;
  }
  // The reverse pass: the loop above looks up only expected names, so an extra row would go unseen
  // there.
  for (const auto& [name, entry] : actual) {
    EXPECT_TRUE(kExpected.contains(name)) << "not a command of the front end: " << name;
  }
}

}  // namespace
}  // namespace varnwick::app
