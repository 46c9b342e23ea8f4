/*
 * Decodes the request of the compare command, runs the comparison as a long operation and turns
 * the report into JSON. Both request forms go through one reading routine, which pulls its values
 * from an object or an array adapter, so type checks and their error texts are the same for
 * either. The command decodes its argument first, then hands run_long_operation a work function
 * that copies the configured installations under the storage lock and compares with that lock
 * released. A failed step is passed up as the unexpected value.
 */
#include "app/workshop/compare_command.h"

#include <array>
#include <fmt/format.h>

#include "app/lib/operation_frame.h"
#include "engine/core/preferences.h"

namespace varnwick::app {

namespace {

constexpr std::string_view kRequestName = "struct CompareRequest";
constexpr std::size_t kCompareRequestFields = 4;

// Reads the four values in their order from either form.
class RequestFields {
 public:
  virtual ~RequestFields() = default;
  virtual json::Decoded<const Json*> next(std::string_view key) = 0;
};

// The values are asked for in the order of the array form, because ArrayFields ignores the key and
// just counts positions. Swapping two reads here would leave objects working but change what an
// array means. The first bad value ends the read, so its error is the one reported.
json::Decoded<CompareRequest> read_fields(RequestFields& fields) {
  CompareRequest out;
  for (auto [key, target] : {std::pair{"source", &out.source}, std::pair{"destination", &out.destination}}) {
    auto value = fields.next(key);
    if (!value) return std::unexpected(value.error());
    auto path = decode_path(**value);
    if (!path) return std::unexpected(path.error());
    *target = std::move(*path);
  }
  auto archive = fields.next("archive");
  if (!archive) return std::unexpected(archive.error());
  auto flag = json::as_bool(**archive);
  if (!flag) return std::unexpected(flag.error());
  out.archive = *flag;
  auto id = fields.next("operationId");
  if (!id) return std::unexpected(id.error());
  auto text = json::as_string(**id);
  if (!text) return std::unexpected(text.error());
  out.operation_id = std::move(*text);
  return out;
}

class ObjectFields final : public RequestFields {
 public:
  explicit ObjectFields(json::ObjectReader reader) : reader_(std::move(reader)) {}
  json::Decoded<const Json*> next(std::string_view key) override { return reader_.required(key); }
  json::ObjectReader& reader() { return reader_; }

 private:
  json::ObjectReader reader_;
};

class ArrayFields final : public RequestFields {
 public:
  // Keeps a pointer to the caller's array, and next hands out pointers into it, so the array must
  // outlive this object.
  explicit ArrayFields(const Json& array) : array_(&array) {}
  json::Decoded<const Json*> next(std::string_view) override {
    // When the array runs out, index_ equals its length: with three elements the fourth call finds
    // index_ at 3 and reports "invalid length 3".
    if (index_ >= array_->size()) {
      return std::unexpected(
          fmt::format("invalid length {}, expected {} with {} elements", index_, kRequestName, kCompareRequestFields));
    }
    return &(*array_)[index_++];
  }

 private:
  const Json* array_;
  std::size_t index_ = 0;
};

// Indexed by the numeric value of ComparisonStatus, so the order must follow the enumerators. A
// value of 5 or more makes `at` throw std::out_of_range.
constexpr std::array<std::string_view, 5> kStatusTexts = {"source_only", "destination_only", "identical", "changed",
                                                          "unverified"};

// A present but empty string stays "", so null means absent and nothing else.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

json::Decoded<CompareRequest> decode_compare_request(const Json& value) {
  if (value.is_array()) {
    ArrayFields fields(value);
    auto request = read_fields(fields);
    if (!request) return request;
    // read_fields stops after four values, so a surplus is caught here. A wrong type among the
    // first four is therefore reported before the excess length.
    if (value.size() > kCompareRequestFields) {
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    }
    return request;
  }
  auto reader = json::ObjectReader::open(value, kRequestName);
  if (!reader) return std::unexpected(reader.error());
  ObjectFields fields(std::move(*reader));
  auto request = read_fields(fields);
  if (!request) return request;
  // Has to follow the four reads; an object with a stray key such as `mode` is refused although
  // its four values were fine.
  if (auto finished = fields.reader().finish(); !finished) return std::unexpected(finished.error());
  return request;
}

std::string_view comparison_status_text(ComparisonStatus status) {
  return kStatusTexts.at(static_cast<std::size_t>(status));
}

void write_comparison_status(Json& object, ComparisonStatus status) {
  object["status"] = comparison_status_text(status);
}

// Members are added in the order in which they appear in the answer, so moving an assignment
// changes the text sent.
Json comparison_report_json(const ComparisonReport& report) {
  Json files = Json::array();
  for (const FileComparison& file : report.files) {
    Json out = Json::object();
    out["source"] = optional_text(file.source);
    out["destination"] = optional_text(file.destination);
    out["sourceHash"] = optional_text(file.source_hash);
    out["destinationHash"] = optional_text(file.destination_hash);
    write_comparison_status(out, file.status);
    out["configuration"] = file.configuration;
    files.push_back(std::move(out));
  }
  Json addons = Json::array();
  for (const AddonComparison& addon : report.addons) {
    Json out = Json::object();
    out["name"] = addon.name;
    out["sourceVersion"] = optional_text(addon.source_version);
    out["destinationVersion"] = optional_text(addon.destination_version);
    write_comparison_status(out, addon.status);
    out["versionDiffers"] = addon.version_differs;
    addons.push_back(std::move(out));
  }
  Json answer = Json::object();
  answer["files"] = std::move(files);
  answer["addons"] = std::move(addons);
  answer["archiveMode"] = report.archive_mode ? Json(export_mode_text(*report.archive_mode)) : Json(nullptr);
  return answer;
}

Result<ComparisonReport> compare_installations_task(StorageState& storage, const CompareSides& sides,
                                                    const CancelFlag& cancel, ProgressEmitter& progress) {
  std::vector<std::string> configured;
  {
    // The guard lives in this inner block alone. The list is copied out so that the lock is free
    // again before the scanning and hashing start.
    auto data_directory = storage.data_directory->lock();
    if (!data_directory) return std::unexpected(data_directory.error());
    configured = read_preferences_view(**data_directory).preferences.wow_directories;
  }
  return compare_sides(configured, sides, cancel, progress);
}

CommandResult compare_installations(CommandRequest& request) {
  auto compare = request.args.read_object("request", decode_compare_request);
  if (!compare) return std::unexpected(compare.error());

  StorageState& storage = request.states().storage;
  const CompareSides sides{compare->source, compare->destination, compare->archive};
  // The work refers to locals of this call, so it must have ended by the time run_long_operation
  // returns.
  OperationWork work = [&](OperationContext& operation) -> Result<OperationSuccess> {
    auto report = compare_installations_task(storage, sides, operation.cancel, operation.progress);
    if (!report) return std::unexpected(report.error());
    return OperationSuccess{comparison_report_json(*report)};
  };
  return run_long_operation(
      request, LongOperation{OperationKind::compare, StartInstant::after_slot, compare->operation_id, {}}, work);
}

}  // namespace varnwick::app
