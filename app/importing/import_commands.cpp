/*
 * Turns an archive, a destination and options into a stored import plan, and later carries that
 * plan out on the installation. The two commands meet only in the prepared plan of ImportState:
 * the analysis stores it under a new id, and the run takes it out by that id, so an analysis must
 * come first. Because time passes between them, the run checks the configuration, the target files
 * and the archive again before it starts the transaction. File contents then flow from the open
 * archive through write_archive_entry into staging files. Requests are decoded before either long
 * operation begins.
 */
#include "app/importing/import_commands.h"

#include <array>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "app/lib/operation_frame.h"
#include "app/lib/plan_ids.h"
#include "app/lib/transaction_reply.h"
#include "engine/core/preferences.h"
#include "engine/core/utf8_text.h"
#include "engine/core/installation_root.h"
#include "engine/importing/target_path.h"
#include "engine/importing/transaction/rollback.h"
#include "engine/importing/transaction/operation_area.h"
#include "engine/importing/transaction/verified_copy.h"
#include "engine/platform/os.h"
#include "engine/scan/installation.h"

namespace varnwick::app {

namespace {

// Shared by all analyses in this process; a number is drawn only after an analysis has succeeded.
PlanIds g_import_plan_ids("import-");

// Keep these lists in step with the decoders below, which read the same keys in the same order.
constexpr std::array<std::string_view, 4> kAnalyzeRequestKeys{"archive", "destination", "options", "operationId"};
constexpr std::array<std::string_view, 4> kOptionsKeys{"mode", "selected", "choices", "mappings"};
constexpr std::array<std::string_view, 3> kRunRequestKeys{"planId", "operationId", "confirmed"};

// Both members are required. They are read one after the other and the first error ends the
// decoding, so a bad path is reported before a bad action.
json::Decoded<Choice> decode_choice(const Json& value) {
  auto reader = json::ObjectReader::open(value, "struct Choice");
  if (!reader) return std::unexpected(reader.error());
  Choice choice;
  VARNWICK_TRY(json::read_required(*reader, "path", json::as_string, choice.path));
  VARNWICK_TRY(json::read_required(*reader, "action", json::unit_enum_of(kChoiceActions), choice.action));
  VARNWICK_TRY(reader->finish());
  return choice;
}

json::Decoded<Mapping> decode_mapping(const Json& value) {
  auto reader = json::ObjectReader::open(value, "struct Mapping");
  if (!reader) return std::unexpected(reader.error());
  Mapping mapping;
  VARNWICK_TRY(json::read_required(*reader, "source", json::as_string, mapping.source));
  VARNWICK_TRY(json::read_required(*reader, "destination", json::as_string, mapping.destination));
  VARNWICK_TRY(reader->finish());
  return mapping;
}

// The current hash and size are optional and are written as null when unset, so the nine keys are
// present for any file.
Json import_file_json(const ImportFile& file) {
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(9);  // one object a file: room for its nine members, no more
  out["source"] = file.source;
  out["destination"] = file.destination;
  out["size"] = file.size;
  out["sourceHash"] = file.source_hash;
  out["currentHash"] = file.current_hash ? Json(*file.current_hash) : Json(nullptr);
  out["currentSize"] = file.current_size ? Json(*file.current_size) : Json(nullptr);
  out["status"] = std::string(import_file_status_text(file.status));
  out["action"] = std::string(choice_action_text(file.action));
  out["write"] = file.write;
  return out;
}

// The answer when the archive no longer fits the plan: a different manifest, or a record without a
// matching entry. Targets that changed use the same code and key but add the path as context.
std::unexpected<AppError> changed() { return fail("IMPORT_FAILED", "import.changed"); }

// Everything the plan rests on, checked again now that the user confirmed it, then the
// transaction. The plan is already out of ImportState; it is let go before the transaction.
Result<ApplyResult> run_plan(std::shared_ptr<const ImportPlan> plan, bool confirmed, StorageState& storage,
                             const SystemProbe& probe, OperationContext& operation) {
  // Filled by the same call that reads the configured installations; both are needed for the
  // checks below.
  std::string data_directory;
  auto configured = configured_installations(storage, &data_directory);
  if (!configured) return std::unexpected(configured.error());
  // The list of installations may have changed since the analysis, so the plan's root has to be
  // found in it again.
  if (auto known = require_known_installation(plan->root, *configured); !known) return std::unexpected(known.error());
  if (auto outside = ensure_data_outside_installations(data_directory, *configured); !outside) {
    return std::unexpected(outside.error());
  }
  // Comes after the configuration checks, so an unconfirmed run on an installation that is no
  // longer configured reports the installation and not the missing confirmation.
  if (!confirmed) return fail("IMPORT_FAILED", "import.confirmRequired");
  // A plan in which all files are skipped stops here, before the operations folder is prepared.
  if (plan->summary.write_count == 0) return fail("IMPORT_FAILED", "import.nothingSelected");
  // The earlier check covers the configured installations; this one covers the root that is about
  // to be written.
  if (auto outside = ensure_data_outside_root(data_directory, plan->root); !outside) {
    return std::unexpected(outside.error());
  }
  // An unknown status refuses the import just as a running client does. The export is more lenient
  // and turns an unknown status into a warning.
  switch (probe.detect_installation_process(plan->root)) {
    case ProcessStatus::running: return fail("IMPORT_FAILED", "import.running");
    case ProcessStatus::unknown: return fail("IMPORT_FAILED", "import.processUnknown");
    case ProcessStatus::not_running: break;
  }

  auto operations = ensure_operations_dir(data_directory);
  if (!operations) return std::unexpected(operations.error());
  // The lock must be taken before the pending operations are listed and kept until the transaction
  // ends. Otherwise another operation could begin between the check and the first write.
  auto lock = acquire_operation_lock(*operations);
  if (!lock) return std::unexpected(lock.error());
  auto pending = list_pending_operations(*operations, AreaLock::held);
  if (!pending) return std::unexpected(pending.error());
  // An operation left unfinished has to be dealt with first, so that a second one is not started
  // on top of it.
  if (!pending->empty()) return fail("IMPORT_FAILED", "import.pendingRecovery");

  std::vector<ImportFile> written = select_written_files(plan->summary);
  auto root = open_installation_root(plan->root);
  if (!root) return std::unexpected(root.error());
  // Compares the targets with the hashes seen by the analysis, so a file edited since then is not
  // overwritten unnoticed. The expectations point into written, which must stay unchanged during
  // this call.
  auto unchanged = check_targets_hold(
      *root, written.size(),
      [&](std::size_t n) { return TargetExpectation{written[n].destination, &written[n].current_hash}; },
      [&](std::size_t n) { return AppError("IMPORT_FAILED", "import.changed").with_context(written[n].destination); },
      &operation.cancel, current_bytes(written));
  if (!unchanged) return std::unexpected(unchanged.error());

  // Has to be filled while plan and written still hold their contents, since both are given up
  // further down.
  TransactionPlan transaction{journal_records_from_plan(written), plan->archive_hash, data_directory, plan->root,
                              JournalKind::import, {}};
  // The archive must still hold the manifest the plan was made from: the same bytes, so the same
  // entries, which the analysis decoded and checked, and which need only the body's length
  // checked again. The plan's copy of the manifest serves, so it is not decoded a second time;
  // the entries' frames are verified as they are read.
  auto archive = platform::open_regular_read(plan->archive);
  // All later reads go through this one descriptor, so replacing the file at that path cannot
  // switch archives between the check and the copying.
  if (!archive) return std::unexpected(import_io_error(archive.error()));
  auto layout = read_archive_layout(archive->get());
  if (!layout) return std::unexpected(layout.error());
  if (layout->manifest_hash != transaction.archive_hash) {
    // Another manifest: its own faults are told first, as reading the header tells them.
    if (auto other = read_archive_header(archive->get()); !other) return std::unexpected(other.error());
    return changed();
  }
  // The body must be exactly as long as the entries' compressed sizes together: entries of 100 and
  // 250 bytes need a body of 350. An archive that was cut short or has bytes appended is refused
  // before any target is touched.
  std::uint64_t body_length = 0;
  for (const Entry& entry : plan->manifest.entries) body_length += entry.compressed_size;
  if (layout->body_length != body_length) return fail("INVALID_ARCHIVE", "export.invalidArchive");
  ArchiveEntrySource source;
  // Keyed by path because write_archive_entry looks a file up by its source. This must be done
  // before the plan is released.
  for (const Entry& entry : plan->manifest.entries) source.entries.emplace(entry.path, entry);
  source.body_offset = layout->body_offset;
  // The rest of the plan, its manifest and summary as long as the archive's list of entries, is
  // not needed any more.
  plan.reset();
  // The files keep the order in which the journal records were made, so record n belongs to
  // files[n]. After the move written must not be used again.
  source.files = std::move(written);
  source.archive = archive->get();
  source.cancel = operation.cancel;
  TransactionServices services;
  services.probe = &probe;
  // The archive's descriptor and the lock are held until the transaction has ended.
  return run_import_transaction(
      *operations, std::move(transaction), operation.cancel, transaction_progress(operation.progress),
      [&source](std::size_t index, int staging) { return write_archive_entry(source, index, staging); }, services);
}

}  // namespace

// The smallest accepted length is 0 here, and members left out keep the values a new Options has.
// The two request decoders pass the full number of keys instead.
json::Decoded<Options> decode_import_options(const Json& value) {
  auto object = json::object_or_sequence(value, kOptionsKeys, 0, "struct Options");
  if (!object) return std::unexpected(object.error());
  auto reader = json::ObjectReader::open(*object, "struct Options");
  if (!reader) return std::unexpected(reader.error());
  Options options;
  VARNWICK_TRY(json::read_defaulted(*reader, "mode", json::unit_enum_of(kImportModes), options.mode));
  VARNWICK_TRY(json::read_defaulted(*reader, "selected", json::list_of(json::as_string), options.selected));
  VARNWICK_TRY(json::read_defaulted(*reader, "choices", json::list_of(decode_choice), options.choices));
  VARNWICK_TRY(json::read_defaulted(*reader, "mappings", json::list_of(decode_mapping), options.mappings));
  VARNWICK_TRY(reader->finish());
  return options;
}

// All four members are required, options included: an empty options value is accepted, a missing
// one is not.
json::Decoded<AnalyzeRequest> decode_analyze_request(const Json& value) {
  auto object = json::object_or_sequence(value, kAnalyzeRequestKeys, kAnalyzeRequestKeys.size(),
                                         "struct AnalyzeRequest");
  if (!object) return std::unexpected(object.error());
  auto reader = json::ObjectReader::open(*object, "struct AnalyzeRequest");
  if (!reader) return std::unexpected(reader.error());
  AnalyzeRequest request;
  VARNWICK_TRY(json::read_required(*reader, "archive", json::as_string, request.archive));
  VARNWICK_TRY(json::read_required(*reader, "destination", json::as_string, request.destination));
  VARNWICK_TRY(json::read_required(*reader, "options", decode_import_options, request.options));
  VARNWICK_TRY(json::read_required(*reader, "operationId", json::as_string, request.operation_id));
  VARNWICK_TRY(reader->finish());
  return request;
}

// The files member is given its place first, as null, so it stays the first key although its list
// is moved in at the end.
Json import_summary_json(const ImportSummary& summary) {
  Json files = Json::array();
  for (const ImportFile& file : summary.files) files.push_back(import_file_json(file));
  Json out = Json::object();
  // The list of files goes into its member last: an object copies its members when it grows
  // (their keys are const), and would copy the whole list each time.
  out["files"] = nullptr;
  out["writeCount"] = summary.write_count;
  out["backupCount"] = summary.backup_count;
  out["totalBytes"] = summary.total_bytes;
  out["sourceLabel"] = summary.source_label;
  out["sourceVariant"] = summary.source_variant;
  out["destinationVariant"] = std::string(game_variant_text(summary.destination_variant));
  out["accounts"] = summary.accounts;
  out["profiles"] = summary.profiles;
  out["addons"] = summary.addons;
  out["relocated"] = summary.relocated;
  write_process_status(out, summary.process_status);
  out["files"] = std::move(files);
  return out;
}

// A missing confirmed is a malformed request. A false one decodes normally and is refused later in
// run_plan with import.confirmRequired.
json::Decoded<RunImportRequest> decode_run_import_request(const Json& value) {
  auto object = json::object_or_sequence(value, kRunRequestKeys, kRunRequestKeys.size(), "struct RunRequest");
  if (!object) return std::unexpected(object.error());
  auto reader = json::ObjectReader::open(*object, "struct RunRequest");
  if (!reader) return std::unexpected(reader.error());
  RunImportRequest request;
  VARNWICK_TRY(json::read_required(*reader, "planId", json::as_string, request.plan_id));
  VARNWICK_TRY(json::read_required(*reader, "operationId", json::as_string, request.operation_id));
  VARNWICK_TRY(json::read_required(*reader, "confirmed", json::as_bool, request.confirmed));
  VARNWICK_TRY(reader->finish());
  return request;
}

// Keeps the order of the summary. The result is a copy, so it outlives the plan when run_plan lets
// that go.
std::vector<ImportFile> select_written_files(const ImportSummary& summary) {
  std::vector<ImportFile> written;
  for (const ImportFile& file : summary.files) {
    if (file.write) written.push_back(file);
  }
  return written;
}

// Makes one record for each file, in the same order. The transaction hands back a record's index,
// and write_archive_entry uses it on the list of files, so sorting or filtering here would put
// contents into the wrong targets.
std::vector<Record> journal_records_from_plan(const std::vector<ImportFile>& written) {
  std::vector<Record> records;
  records.reserve(written.size());
  for (const ImportFile& file : written) {
    // An import never deletes: every record has its new content.
    records.push_back(Record{file.destination, file.current_hash, file.source_hash, file.size, file.current_size});
  }
  return records;
}

// Finds the contents for one record: index 2 means the third written file, whose source names the
// archive entry. An index past the end or a source without an entry answers import.changed, and
// nothing is written.
Result<void> write_archive_entry(const ArchiveEntrySource& source, std::size_t record_index, int staging_file) {
  if (record_index >= source.files.size()) return changed();
  auto entry = source.entries.find(source.files[record_index].source);
  if (entry == source.entries.end()) return changed();
  // A failed write makes the sink return false, which is how read_archive_entry learns of it; the
  // reason for the failure is not passed on.
  ByteSink sink = [staging_file](std::string_view chunk) {
    return platform::write_all(staging_file, chunk).has_value();
  };
  return read_archive_entry(source.archive, source.body_offset, entry->second, source.cancel, sink, {});
}

// The work refers to the locals of this function, so it must have finished before the function
// returns.
CommandResult run_import(CommandRequest& request) {
  auto decoded = request.args.read_object("request", decode_run_import_request);
  if (!decoded) return std::unexpected(decoded.error());
  const RunImportRequest& run = *decoded;
  StorageState& storage = request.states().storage;
  ImportState& imports = request.states().imports;
  const SystemProbe& probe = *request.states().system_probe;

  OperationWork work = [&](OperationContext& operation) -> Result<OperationSuccess> {
    // The plan leaves the state before it is checked, so a run that is refused afterwards needs a
    // new analysis. An export plan, by contrast, survives a failed run.
    auto plan = take_plan(*imports.prepared, run.plan_id);
    if (!plan) return std::unexpected(plan.error());
    // Ownership is moved in, not shared, because run_plan releases the plan early to free its
    // manifest and summary; a share kept here would defeat that.
    auto applied = run_plan(std::move(*plan), run.confirmed, storage, probe, operation);
    if (!applied) return std::unexpected(applied.error());
    return OperationSuccess{write_apply_result(*applied)};
  };
  return run_long_operation(
      request, LongOperation{OperationKind::import_archive, StartInstant::before_slot, run.operation_id, {}}, work);
}

CommandResult analyze_import(CommandRequest& request) {
  auto decoded = request.args.read_object("request", decode_analyze_request);
  if (!decoded) return std::unexpected(decoded.error());
  const AnalyzeRequest& analyze = *decoded;
  StorageState& storage = request.states().storage;
  ImportState& imports = request.states().imports;
  const SystemProbe& probe = *request.states().system_probe;

  OperationWork work = [&](OperationContext& operation) -> Result<OperationSuccess> {
    // Clearing comes first, so an analysis that fails or is cancelled leaves no earlier plan that
    // could still be run.
    if (auto cleared = clear_plan(*imports.prepared); !cleared) return std::unexpected(cleared.error());
    auto configured = configured_installations(storage);
    if (!configured) return std::unexpected(configured.error());

    // Progress is measured in bytes alone, which is why both file counts are reported as 0.
    VerifyProgress progress = [&operation](std::uint64_t completed, std::uint64_t total) {
      operation.progress.report(ProgressUpdate{.stage = "import.analyzing",
                                               .completed_bytes = completed,
                                               .total_bytes = total,
                                               .completed_files = 0,
                                               .total_files = 0,
                                               .cancellable = true});
    };
    ImportAnalysisRequest analysis_request{analyze.archive, analyze.destination, analyze.options, *configured};
    // This calls the analysis itself and not the command of the same name: the argument types pick
    // the overload.
    auto analysis = analyze_import(analysis_request, operation.cancel, progress, probe);
    if (!analysis) return std::unexpected(analysis.error());

    // Taken before the plan is stored, so a plan that cannot be stored still used its number.
    std::string plan_id = g_import_plan_ids.next();
    // The reply is built before the plan, because the id and the summary are moved into the plan
    // right after.
    Json reply = Json::object();
    reply["planId"] = plan_id;
    reply["summary"] = import_summary_json(analysis->summary);
    auto plan = std::make_shared<const ImportPlan>(ImportPlan{std::move(plan_id), analyze.archive,
                                                              std::move(analysis->root),
                                                              std::move(analysis->archive_hash),
                                                              std::move(analysis->manifest),
                                                              std::move(analysis->summary)});
    // If the plan cannot be stored, the finished reply is dropped and the error returned, so the
    // caller never receives an id that has no plan behind it.
    if (auto stored = store_plan(*imports.prepared, std::move(plan)); !stored) return std::unexpected(stored.error());
    return OperationSuccess{std::move(reply)};
  };
  return run_long_operation(
      request, LongOperation{OperationKind::import_plan, StartInstant::before_slot, analyze.operation_id, {}}, work);
}

}  // namespace varnwick::app
