#include "engine/archive/manifest.h"

#include <limits>

#include "engine/archive/archive_paths.h"
#include "engine/core/relative_path.h"
#include "engine/core/strict_json.h"

namespace varnwick {

namespace {

json::Decoded<std::uint32_t> as_u32(const Json& value) {
  auto wide = json::as_u64(value);
  if (!wide) return std::unexpected(wide.error());
  if (*wide > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected("invalid value: integer `" + value.dump() + "`, expected u32");
  }
  return static_cast<std::uint32_t>(*wide);
}

// A version this reader does not know is told apart before the strict reading, which would
// refuse the keys such a version may have added.
bool announces_other_version(const Json& root) {
  if (!root.is_object()) return false;
  auto version = root.find("formatVersion");
  if (version == root.end()) return false;
  auto number = as_u32(*version);
  return number && *number != kFormatVersion;
}

json::Decoded<Source> decode_source(const Json& value) {
  auto reader = json::ObjectReader::open(value, "struct Source");
  if (!reader) return std::unexpected(reader.error());
  Source source;
  auto label = reader->required("label", json::as_string);
  if (!label) return std::unexpected(label.error());
  source.label = std::move(*label);
  auto variant = reader->required("variant", json::as_string);
  if (!variant) return std::unexpected(variant.error());
  source.variant = std::move(*variant);
  auto game_version = reader->optional("gameVersion", json::as_string);
  if (!game_version) return std::unexpected(game_version.error());
  source.game_version = std::move(*game_version);
  if (auto done = reader->finish(); !done) return std::unexpected(done.error());
  return source;
}

json::Decoded<Entry> decode_entry(const Json& value) {
  auto reader = json::ObjectReader::open(value, "struct Entry");
  if (!reader) return std::unexpected(reader.error());
  Entry entry;
  auto path = reader->required("path", json::as_string);
  if (!path) return std::unexpected(path.error());
  entry.path = std::move(*path);
  auto size = reader->required("size", json::as_u64);
  if (!size) return std::unexpected(size.error());
  entry.size = *size;
  auto modified = reader->optional("modifiedNs", json::as_u64);
  if (!modified) return std::unexpected(modified.error());
  entry.modified_ns = *modified;
  auto digest = reader->required("blake3", json::as_string);
  if (!digest) return std::unexpected(digest.error());
  entry.blake3 = std::move(*digest);
  auto offset = reader->required("offset", json::as_u64);
  if (!offset) return std::unexpected(offset.error());
  entry.offset = *offset;
  auto compressed = reader->required("compressedSize", json::as_u64);
  if (!compressed) return std::unexpected(compressed.error());
  entry.compressed_size = *compressed;
  if (auto done = reader->finish(); !done) return std::unexpected(done.error());
  return entry;
}

json::Decoded<std::vector<Entry>> decode_entries(const Json& value) {
  if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
  std::vector<Entry> entries;
  entries.reserve(value.size());
  for (const Json& element : value) {
    auto entry = decode_entry(element);
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

json::Decoded<Manifest> decode_manifest(const Json& root) {
  auto reader = json::ObjectReader::open(root, "struct Manifest");
  if (!reader) return std::unexpected(reader.error());
  Manifest manifest;
  auto version = reader->required("formatVersion", as_u32);
  if (!version) return std::unexpected(version.error());
  manifest.format_version = *version;
  auto created = reader->required("createdMs", json::as_u64);
  if (!created) return std::unexpected(created.error());
  manifest.created_ms = *created;
  auto mode = reader->required("mode", json::enum_of(kExportModes));
  if (!mode) return std::unexpected(mode.error());
  manifest.mode = *mode;
  auto source = reader->required("source", decode_source);
  if (!source) return std::unexpected(source.error());
  manifest.source = std::move(*source);
  auto inventory = reader->required("inventory");
  if (!inventory) return std::unexpected(inventory.error());
  // The generic value type keeps object members sorted by key.
  manifest.inventory = nlohmann::json(**inventory);
  auto entries = reader->required("entries", decode_entries);
  if (!entries) return std::unexpected(entries.error());
  manifest.entries = std::move(*entries);
  if (auto done = reader->finish(); !done) return std::unexpected(done.error());
  return manifest;
}

Json optional_value(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string_view export_mode_text(ExportMode mode) {
  for (const auto& [text, value] : kExportModes) {
    if (value == mode) return text;
  }
  return "full";
}

Result<Manifest> deserialize_manifest(std::string_view bytes) {
  auto root = json::parse_strict(bytes);
  if (!root) return invalid_archive();
  if (announces_other_version(*root)) return fail("FORMAT_VERSION", "export.formatVersion");
  auto manifest = decode_manifest(*root);
  if (!manifest) return invalid_archive();
  return std::move(*manifest);
}

namespace {

// Appends the entries as json::file_text writes them. Written piece by piece: a manifest of
// tens of thousands of entries would otherwise be built as as many objects first. False when a
// text is not UTF-8.
bool append_entries(std::string& out, const std::vector<Entry>& entries) {
  std::size_t length = 0;
  for (const Entry& entry : entries) length += entry.path.size() + entry.blake3.size() + 160;
  out.reserve(out.size() + length);
  bool first = true;
  for (const Entry& entry : entries) {
    out += first ? "{\"path\":" : ",{\"path\":";
    first = false;
    if (!json::append_string(out, entry.path)) return false;
    out += ",\"size\":";
    json::append_number(out, entry.size);
    out += ",\"modifiedNs\":";
    if (entry.modified_ns) {
      json::append_number(out, *entry.modified_ns);
    } else {
      out += "null";
    }
    out += ",\"blake3\":";
    if (!json::append_string(out, entry.blake3)) return false;
    out += ",\"offset\":";
    json::append_number(out, entry.offset);
    out += ",\"compressedSize\":";
    json::append_number(out, entry.compressed_size);
    out += '}';
  }
  return true;
}

}  // namespace

Result<std::string> write_manifest_json(const Manifest& manifest) {
  try {
    // Member order below is the written order.
    Json source = Json::object();
    source["label"] = manifest.source.label;
    source["variant"] = manifest.source.variant;
    source["gameVersion"] = optional_value(manifest.source.game_version);
    Json root = Json::object();
    root["formatVersion"] = manifest.format_version;
    root["createdMs"] = manifest.created_ms;
    root["mode"] = std::string(export_mode_text(manifest.mode));
    root["source"] = std::move(source);
    root["inventory"] = Json(manifest.inventory);  // members stay in key order
    root["entries"] = Json::array();
    auto text = json::file_text(root);
    if (!text) return invalid_archive();
    // The entries are the last member: their text goes between the brackets written empty.
    if (!text->ends_with("[]}")) return invalid_archive();
    text->resize(text->size() - 2);
    if (!append_entries(*text, manifest.entries)) return invalid_archive();
    *text += "]}";
    return std::move(*text);
  } catch (const nlohmann::json::exception&) {
    return invalid_archive();
  }
}

Result<void> validate_manifest(const Manifest& manifest, std::uint64_t body_length) {
  if (manifest.format_version != kFormatVersion) return fail("FORMAT_VERSION", "export.formatVersion");
  if (manifest.entries.size() > kMaxManifestEntries) return invalid_archive();
  if (manifest.mode == ExportMode::inventory && (!manifest.entries.empty() || body_length != 0)) {
    return invalid_archive();
  }
  std::uint64_t compressed_sum = 0;
  std::uint64_t content_sum = 0;
  for (const Entry& entry : manifest.entries) {
    if (auto valid = validate_relative_file_path(entry.path); !valid) return std::unexpected(valid.error());
    if (!is_lower_hex_digest(entry.blake3)) return invalid_archive();
    if (entry.offset != compressed_sum) return invalid_archive();
    if (entry.compressed_size == 0) return invalid_archive();
    if (entry.size > kMaxEntrySize) return invalid_archive();
    std::uint64_t ratio_bound = 0;
    if (!__builtin_mul_overflow(entry.compressed_size, kMaxCompressionRatio, &ratio_bound) &&
        entry.size > ratio_bound) {
      return invalid_archive();
    }
    if (__builtin_add_overflow(compressed_sum, entry.compressed_size, &compressed_sum)) return invalid_archive();
    if (__builtin_add_overflow(content_sum, entry.size, &content_sum) || content_sum > kMaxArchiveContent) {
      return invalid_archive();
    }
  }
  if (compressed_sum != body_length) return invalid_archive();
  // Every failure here is the same error as the path checks', so their order does not show.
  return check_path_collisions(manifest.entries, &Entry::path);
}

}  // namespace varnwick
