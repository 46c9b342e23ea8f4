// The import commands. analyze_import analyses an archive against a destination installation
// and keeps the result as the one import plan; a later run of that plan takes it out, so a
// plan is used once.
//
// ImportState holds at most one plan. An analysis that claimed the operation slot drops the
// earlier plan before it checks anything and stores its own only as its last step, so a failed
// or cancelled analysis leaves no plan at all.
#pragma once

#include <string>

#include "app/lib/dispatcher.h"
#include "engine/archive/manifest.h"
#include "engine/core/strict_json.h"
#include "engine/importing/import_analysis.h"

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

// The request objects, each also readable as the sequence of its values in key order: every
// key known and given once, values of the right JSON type, modes and actions by their exact
// texts (or as an object with that text as its only key and null as its value). `options`
// members are optional and take their defaults; those of the request, a choice and a mapping
// are required.
json::Decoded<Options> decode_import_options(const Json& value);
json::Decoded<AnalyzeRequest> decode_analyze_request(const Json& value);

// The answer's summary: twelve members in fixed order, files with null for an absent file's
// digest and size.
Json import_summary_json(const ImportSummary& summary);

// Argument `request` (an AnalyzeRequest). Answers {"planId", "summary"}; a long operation of
// kind "import_plan" with the progress stage "import.analyzing" while the archive is verified.
CommandResult analyze_import(CommandRequest& request);

}  // namespace varnwick::app
