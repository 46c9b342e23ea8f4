#include "engine/archive/manifest.h"

#include <charconv>
#include <limits>

#include "engine/archive/archive_paths.h"
#include "engine/core/relative_path.h"
#include "engine/core/strict_json.h"
#include "engine/core/utf8_text.h"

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

namespace {

// The manifest's written form ends with its entries, each written alike; a manifest of tens of
// thousands of them would cost, read as a document, a value for every member and a copy of every
// text. So a manifest in exactly that form is read in two parts: everything before the entries,
// with `"entries":[]` put in their place, by the strict reading; the entries by a reader that
// takes only the written form. Anything else (another order or spacing, an escape, a number
// that is not plain, trailing white space) is read whole by the strict reading, so the answer
// is the strict reading's either way.
constexpr std::string_view kEntriesMember = ",\"entries\":[";
constexpr std::string_view kManifestEnd = "]}";

// Where the root object's member `"entries"` begins (at its comma) when the text is an object
// whose last member it is, found by tracking strings and nesting; npos otherwise. Only a
// position: the strict reading of the text before it proves the rest.
std::size_t entries_member_at(std::string_view text) {
  if (!text.starts_with('{')) return std::string_view::npos;
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '{':
      case '[': ++depth; break;
      case '}':
      case ']':
        if (depth == 0) return std::string_view::npos;
        --depth;
        break;
      case ',':
        if (depth == 1 && text.substr(i).starts_with(kEntriesMember)) return i;
        break;
      default: break;
    }
  }
  return std::string_view::npos;
}

// Reads the entries' text as written: `{"path":S,"size":N,"modifiedNs":N|null,"blake3":S,
// "offset":N,"compressedSize":N}` separated by commas, texts without escapes or control
// characters and valid UTF-8, numbers plain decimal within 64 bits. False for anything else.
class WrittenEntries {
 public:
  explicit WrittenEntries(std::string_view text) : text_(text) {}

  bool read(std::vector<Entry>& entries) {
    if (at_end()) return true;
    for (;;) {
      Entry entry;
      if (!literal("{\"path\":") || !text(entry.path) || !literal(",\"size\":") || !number(entry.size) ||
          !literal(",\"modifiedNs\":")) {
        return false;
      }
      if (!literal("null")) {
        std::uint64_t modified = 0;
        if (!number(modified)) return false;
        entry.modified_ns = modified;
      }
      if (!literal(",\"blake3\":") || !text(entry.blake3) || !literal(",\"offset\":") || !number(entry.offset) ||
          !literal(",\"compressedSize\":") || !number(entry.compressed_size) || !literal("}")) {
        return false;
      }
      entries.push_back(std::move(entry));
      if (at_end()) return true;
      if (!literal(",")) return false;
    }
  }

 private:
  bool at_end() const { return at_ == text_.size(); }

  bool literal(std::string_view expected) {
    if (!text_.substr(at_).starts_with(expected)) return false;
    at_ += expected.size();
    return true;
  }

  bool text(std::string& out) {
    if (!literal("\"")) return false;
    const std::size_t start = at_;
    while (at_ < text_.size()) {
      const auto byte = static_cast<unsigned char>(text_[at_]);
      if (byte == '"') break;
      if (byte < 0x20 || byte == '\\') return false;
      ++at_;
    }
    if (at_ == text_.size()) return false;
    const std::string_view content = text_.substr(start, at_ - start);
    if (!is_valid_utf8(content)) return false;
    out.assign(content);
    ++at_;
    return true;
  }

  // A plain decimal integer: no sign, no leading zero, no fraction or exponent, at most 2^64-1.
  bool number(std::uint64_t& out) {
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    const std::string_view digits = text_.substr(start, at_ - start);
    if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return false;
    if (at_ < text_.size() && text_[at_] != ',' && text_[at_] != '}') return false;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return error == std::errc() && end == digits.data() + digits.size();
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// The strict reading of the whole text.
Result<Manifest> read_manifest_document(std::string_view bytes) {
  auto root = json::parse_strict(bytes);
  if (!root) return invalid_archive();
  if (announces_other_version(*root)) return fail("FORMAT_VERSION", "export.formatVersion");
  auto manifest = decode_manifest(*root);
  if (!manifest) return invalid_archive();
  return std::move(*manifest);
}

}  // namespace

namespace detail {

std::optional<Manifest> read_written_manifest(std::string_view bytes) {
  if (!bytes.ends_with(kManifestEnd)) return std::nullopt;
  const std::size_t member = entries_member_at(bytes);
  if (member == std::string_view::npos) return std::nullopt;
  const std::size_t first_entry = member + kEntriesMember.size();
  if (first_entry > bytes.size() - kManifestEnd.size()) return std::nullopt;
  // A NUL byte anywhere refuses the whole text, the entries included.
  if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<Entry> entries;
  WrittenEntries reader(bytes.substr(first_entry, bytes.size() - kManifestEnd.size() - first_entry));
  if (!reader.read(entries)) return std::nullopt;
  std::string head(bytes.substr(0, member));
  head += ",\"entries\":[]}";
  auto manifest = read_manifest_document(head);
  if (!manifest) return std::nullopt;
  manifest->entries = std::move(entries);
  return std::move(*manifest);
}

Result<Manifest> read_manifest_whole(std::string_view bytes) { return read_manifest_document(bytes); }

}  // namespace detail

Result<Manifest> deserialize_manifest(std::string_view bytes) {
  if (auto written = detail::read_written_manifest(bytes)) return std::move(*written);
  return read_manifest_document(bytes);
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
