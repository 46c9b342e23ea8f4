#include "app/importing/import_commands.h"

#include <array>
#include <atomic>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "app/lib/operation_frame.h"
#include "engine/core/preferences.h"
#include "engine/platform/os.h"

namespace varnwick::app {

namespace {

// Import plan ids of this process; the process id in front tells them from an earlier run's.
std::atomic<std::uint64_t> g_import_plan_counter{0};

std::string next_import_plan_id() {
  return "import-" + std::to_string(platform::process_id()) + "-" +
         std::to_string(g_import_plan_counter.fetch_add(1, std::memory_order_relaxed));
}

constexpr std::array<std::string_view, 4> kAnalyzeRequestKeys{"archive", "destination", "options", "operationId"};
constexpr std::array<std::string_view, 4> kOptionsKeys{"mode", "selected", "choices", "mappings"};

// A JSON array read item by item with `decode`; null is not an empty list.
template <typename Decode>
auto list_of(Decode decode) {
  using T = typename std::invoke_result_t<Decode, const Json&>::value_type;
  return [decode](const Json& value) -> json::Decoded<std::vector<T>> {
    if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (const Json& item : value) {
      auto decoded = decode(item);
      if (!decoded) return std::unexpected(decoded.error());
      out.push_back(std::move(*decoded));
    }
    return out;
  };
}

json::Decoded<Choice> decode_choice(const Json& value) {
  auto reader = json::ObjectReader::open(value, "struct Choice");
  if (!reader) return std::unexpected(reader.error());
  auto path = reader->required("path", json::as_string);
  if (!path) return std::unexpected(path.error());
  auto action = reader->required("action", json::unit_enum_of(kChoiceActions));
  if (!action) return std::unexpected(action.error());
  if (auto done = reader->finish(); !done) return std::unexpected(done.error());
  return Choice{std::move(*path), *action};
}

json::Decoded<Mapping> decode_mapping(const Json& value) {
  auto reader = json::ObjectReader::open(value, "struct Mapping");
  if (!reader) return std::unexpected(reader.error());
  auto source = reader->required("source", json::as_string);
  if (!source) return std::unexpected(source.error());
  auto destination = reader->required("destination", json::as_string);
  if (!destination) return std::unexpected(destination.error());
  if (auto done = reader->finish(); !done) return std::unexpected(done.error());
  return Mapping{std::move(*source), std::move(*destination)};
}

// A member with a default: the default when absent, else `decode`'s answer; a null is a value
// of the wrong type, not an absent member.
template <typename T, typename Decode>
json::Decoded<void> read_defaulted(json::ObjectReader& reader, std::string_view key, Decode&& decode, T& out) {
  if (!reader.has(key)) {
    (void)reader.optional(key);  // still a known member
    return {};
  }
  auto decoded = reader.required(key, std::forward<Decode>(decode));
  if (!decoded) return std::unexpected(decoded.error());
  out = std::move(*decoded);
  return {};
}

Json import_file_json(const ImportFile& file) {
  Json out = Json::object();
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

// The configured installation list, read under the StorageState lock. Unreadable preferences
// give an empty list.
Result<std::vector<std::string>> configured_installations(StorageState& storage) {
  auto held = storage.data_directory->lock();
  if (!held) return std::unexpected(held.error());
  return read_preferences_view(**held).preferences.wow_directories;
}

}  // namespace

json::Decoded<Options> decode_import_options(const Json& value) {
  auto object = json::object_or_sequence(value, kOptionsKeys, 0, "struct Options");
  if (!object) return std::unexpected(object.error());
  auto reader = json::ObjectReader::open(*object, "struct Options");
  if (!reader) return std::unexpected(reader.error());
  Options options;
  if (auto read = read_defaulted(*reader, "mode", json::unit_enum_of(kImportModes), options.mode); !read) {
    return std::unexpected(read.error());
  }
  if (auto read = read_defaulted(*reader, "selected", list_of(json::as_string), options.selected); !read) {
    return std::unexpected(read.error());
  }
  if (auto read = read_defaulted(*reader, "choices", list_of(decode_choice), options.choices); !read) {
    return std::unexpected(read.error());
  }
  if (auto read = read_defaulted(*reader, "mappings", list_of(decode_mapping), options.mappings); !read) {
    return std::unexpected(read.error());
  }
  if (auto done = reader->finish(); !done) return std::unexpected(done.error());
  return options;
}

json::Decoded<AnalyzeRequest> decode_analyze_request(const Json& value) {
  auto object = json::object_or_sequence(value, kAnalyzeRequestKeys, kAnalyzeRequestKeys.size(),
                                         "struct AnalyzeRequest");
  if (!object) return std::unexpected(object.error());
  auto reader = json::ObjectReader::open(*object, "struct AnalyzeRequest");
  if (!reader) return std::unexpected(reader.error());
  AnalyzeRequest request;
  auto archive = reader->required("archive", json::as_string);
  if (!archive) return std::unexpected(archive.error());
  request.archive = std::move(*archive);
  auto destination = reader->required("destination", json::as_string);
  if (!destination) return std::unexpected(destination.error());
  request.destination = std::move(*destination);
  auto options = reader->required("options", decode_import_options);
  if (!options) return std::unexpected(options.error());
  request.options = std::move(*options);
  auto operation_id = reader->required("operationId", json::as_string);
  if (!operation_id) return std::unexpected(operation_id.error());
  request.operation_id = std::move(*operation_id);
  if (auto done = reader->finish(); !done) return std::unexpected(done.error());
  return request;
}

Json import_summary_json(const ImportSummary& summary) {
  Json files = Json::array();
  for (const ImportFile& file : summary.files) files.push_back(import_file_json(file));
  Json out = Json::object();
  out["files"] = std::move(files);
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
  return out;
}

CommandResult analyze_import(CommandRequest& request) {
  auto decoded = request.args.read_object("request", decode_analyze_request);
  if (!decoded) return std::unexpected(decoded.error());
  const AnalyzeRequest& analyze = *decoded;
  StorageState& storage = request.states().storage;
  ImportState& imports = request.states().imports;
  const SystemProbe& probe = *request.states().system_probe;

  OperationWork work = [&](OperationContext& operation) -> Result<OperationSuccess> {
    {
      auto held = imports.prepared->lock();
      if (!held) return std::unexpected(held.error());
      (*held)->reset();
    }
    auto configured = configured_installations(storage);
    if (!configured) return std::unexpected(configured.error());

    VerifyProgress progress = [&operation](std::uint64_t completed, std::uint64_t total) {
      operation.progress.report(ProgressUpdate{.stage = "import.analyzing",
                                               .completed_bytes = completed,
                                               .total_bytes = total,
                                               .completed_files = 0,
                                               .total_files = 0,
                                               .cancellable = true});
    };
    ImportAnalysisRequest analysis_request{analyze.archive, analyze.destination, analyze.options, *configured};
    auto analysis = analyze_import(analysis_request, operation.cancel, progress, probe);
    if (!analysis) return std::unexpected(analysis.error());

    // Taken before the plan is stored, so a plan that cannot be stored still used its number.
    std::string plan_id = next_import_plan_id();
    Json reply = Json::object();
    reply["planId"] = plan_id;
    reply["summary"] = import_summary_json(analysis->summary);
    auto plan = std::make_shared<const ImportPlan>(ImportPlan{std::move(plan_id), analyze.archive,
                                                              std::move(analysis->root),
                                                              std::move(analysis->archive_hash),
                                                              std::move(analysis->manifest),
                                                              std::move(analysis->summary)});
    {
      auto held = imports.prepared->lock();
      if (!held) return std::unexpected(held.error());
      **held = std::move(plan);
    }
    return OperationSuccess{std::move(reply)};
  };
  return run_long_operation(
      request, LongOperation{OperationKind::import_plan, StartInstant::before_slot, analyze.operation_id, {}}, work);
}

}  // namespace varnwick::app
