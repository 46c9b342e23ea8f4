// The import commands. analyze_import analyses an archive against a destination installation
// and keeps the result as the one import plan; a later run of that plan takes it out, so a
// plan is used once.
//
// ImportState holds at most one plan. An analysis that claimed the operation slot drops the
// earlier plan before it checks anything and stores its own only as its last step, so a failed
// or cancelled analysis leaves no plan at all.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "app/lib/dispatcher.h"
#include "engine/archive/manifest.h"
#include "engine/core/strict_json.h"
#include "engine/importing/import_analysis.h"
#include "engine/importing/transaction/transaction.h"

namespace varnwick::app {

// An analysis ready to run, never changed once made.
struct ImportPlan {
  std::string plan_id;  // "import-{pid}-{n}", n counted from 0 in each process
  std::string archive;  // the archive path as the request gave it
  std::string root;     // the destination's canonical path
  std::string archive_hash;
  Manifest manifest;
  ImportSummary summary;
};

struct AnalyzeRequest {
  std::string archive;
  std::string destination;
  Options options;
  std::string operation_id;
};

struct RunImportRequest {
  std::string plan_id;
  std::string operation_id;
  bool confirmed = false;
};

// The request objects, each also readable as the sequence of its values in key order: every
// key known and given once, values of the right JSON type, modes and actions by their exact
// texts (or as an object with that text as its only key and null as its value). `options`
// members are optional and take their defaults; those of the request, a choice and a mapping
// are required.
json::Decoded<Options> decode_import_options(const Json& value);
json::Decoded<AnalyzeRequest> decode_analyze_request(const Json& value);
json::Decoded<RunImportRequest> decode_run_import_request(const Json& value);

// The answer's summary: twelve members in fixed order, files with null for an absent file's
// digest and size.
Json import_summary_json(const ImportSummary& summary);

// The files of the plan that are written, in the plan's order: record n of the transaction is
// file n of this selection.
std::vector<ImportFile> select_written_files(const ImportSummary& summary);

// One journal record per written file, in the same order: the file's destination, the digest
// and size found there by the analysis (none for a new file), and the archive's digest and size.
std::vector<Record> journal_records_from_plan(const std::vector<ImportFile>& written);

// What the import's source of new content reads from: the archive as read again by the run.
struct ArchiveEntrySource {
  std::map<std::string, Entry> entries;  // manifest entries by archive path
  std::vector<ImportFile> files;         // the written files, in record order
  int archive = -1;                      // the archive, open for reading
  std::uint64_t body_offset = 0;
  CancelFlag cancel;
};

// Decodes the archive entry of record `record_index` into the staging file, checking its size
// and digest on the way. A file whose source path the manifest no longer holds:
// "IMPORT_FAILED" / "import.changed"; the reader's errors pass up.
Result<void> write_archive_entry(const ArchiveEntrySource& source, std::size_t record_index, int staging_file);

// Argument `request` (an AnalyzeRequest). Answers {"planId", "summary"}; a long operation of
// kind "import_plan" with the progress stage "import.analyzing" while the archive is verified.
CommandResult analyze_import(CommandRequest& request);

// Argument `request` (a RunImportRequest: planId, operationId, confirmed). Takes the plan out
// of ImportState whatever follows, checks everything it rests on again and runs the import
// transaction with the archive as the source. Answers the ApplyResult; a long operation of kind
// "import".
CommandResult run_import(CommandRequest& request);

}  // namespace varnwick::app
