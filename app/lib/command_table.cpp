// The command table. Each command is added here, with its task-failure error, by the change
// that builds it (and gets its row in command_table_test.cpp); a name not listed answers
// "Command NAME not found". A task-failure code and key must be a pair of kErrorPairs.
#include "app/diagnostics/technical_log_commands.h"
#include "app/dialogs/browse_path.h"
#include "app/exporting/export_commands.h"
#include "app/importing/import_commands.h"
#include "app/importing/recovery_commands.h"
#include "app/inventory/installation_commands.h"
#include "app/inventory/scan_command.h"
#include "app/lib/cancel_scan.h"
#include "app/lib/dispatcher.h"
#include "app/preferences/preference_commands.h"
#include "app/workshop/backup_commands.h"
#include "app/workshop/compare_command.h"
#include "app/workshop/restore_commands.h"

namespace varnwick::app {

namespace {
// Each row gives the command's name, its handler, the code and key of its task failure, and
// optionally the thread flag. Choose the pair for the command itself, not its family:
// analyze_import uses "import.io", while run_import and recover_import share its code but use
// "import.recoveryRequired", and export_defaults reports storage where the other two export
// commands report "EXPORT_IO". Only cancel_scan sets the flag. Its handler just compares an id and
// sets a cancel flag under a short lock; a handler run on the calling thread holds that thread
// until it returns, so long work does not belong there.
const CommandEntry kCommands[] = {
    {"load_preferences", load_preferences, "STORAGE_UNAVAILABLE", "errors.storage"},
    {"save_preferences", save_preferences, "STORAGE_UNAVAILABLE", "errors.storage"},
    {"change_data_directory", change_data_directory, "STORAGE_UNAVAILABLE", "errors.storage"},
    {"read_technical_log", read_technical_log, "STORAGE_UNAVAILABLE", "errors.storage"},
    {"set_technical_log_level", set_technical_log_level, "STORAGE_UNAVAILABLE", "errors.storage"},
    {"clear_technical_log", clear_technical_log, "STORAGE_UNAVAILABLE", "errors.storage"},
    {"browse_path", browse_path_command, "FILE_DIALOG", "browse.error"},
    {"list_installations", list_installations, "STORAGE_UNAVAILABLE", "errors.storage"},
    {"add_installation", add_installation, "STORAGE_UNAVAILABLE", "errors.storage"},
    {"remove_installation", remove_installation, "STORAGE_UNAVAILABLE", "errors.storage"},
    {"select_installation", select_installation, "STORAGE_UNAVAILABLE", "errors.storage"},
    {"scan_installation", scan_installation, "SCAN_FAILED", "errors.scanRead"},
    {"import_recoveries", import_recoveries, "STORAGE_UNAVAILABLE", "errors.storage"},
    {"recover_import", recover_import, "IMPORT_IO", "import.recoveryRequired"},
    {"compare_installations", compare_installations, "STORAGE_UNAVAILABLE", "errors.storage"},
    {"prepare_restore", prepare_restore, "STORAGE_UNAVAILABLE", "errors.storage"},
    {"restore_backup", restore_backup, "STORAGE_UNAVAILABLE", "errors.storage"},
    {"prepare_export", prepare_export, "EXPORT_IO", "export.io"},
    {"run_export", run_export, "EXPORT_IO", "export.io"},
    {"export_defaults", export_defaults, "STORAGE_UNAVAILABLE", "errors.storage"},
    {"analyze_import", analyze_import, "IMPORT_IO", "import.io"},
    {"run_import", run_import, "IMPORT_IO", "import.recoveryRequired"},
    {"operation_history", operation_history, "STORAGE_UNAVAILABLE", "errors.storage"},
    {"backup_detail", backup_detail, "STORAGE_UNAVAILABLE", "errors.storage"},
    {"verify_backup", verify_backup, "STORAGE_UNAVAILABLE", "errors.storage"},
    {"delete_backup", delete_backup, "STORAGE_UNAVAILABLE", "errors.storage"},
    {"cancel_scan", cancel_scan, "STORAGE_UNAVAILABLE", "errors.storage", /*on_calling_thread=*/true},
};
}  // namespace

// The span views the static array, so it stays valid while the program runs and the caller owns
// nothing. Its length is taken from the array, so a new row needs no count updated. Rows come in
// the order written above, which the table's test does not check.
std::span<const CommandEntry> command_table() { return kCommands; }

}  // namespace varnwick::app
