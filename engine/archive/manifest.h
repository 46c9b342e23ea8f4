// The manifest of a .varnwick archive: the table of contents that stands before the body, its
// strict JSON reading, its one written form, and the rules every manifest passes before any
// of an archive's content is trusted (by the reader on every archive it opens, and by the
// writer on every manifest it has built).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/app_error.h"

namespace varnwick {

// The kinds of export; the same texts serve manifests, selections, summaries and history.
enum class ExportMode { full, selective, inventory };

inline constexpr std::array<std::pair<std::string_view, ExportMode>, 3> kExportModes{{
    {"full", ExportMode::full},
    {"selective", ExportMode::selective},
    {"inventory", ExportMode::inventory},
}};

std::string_view export_mode_text(ExportMode mode);

// The installation an archive was made from.
struct Source {
  std::string label;    // the installation folder's name
  std::string variant;  // its game-variant text, "unknown" when not known
  std::optional<std::string> game_version;

  bool operator==(const Source&) const = default;
};

// One archived file and where its frame lies in the body.
struct Entry {
  std::string path;  // archive path, "/"-separated, under "WTF/" or "Interface/AddOns/"
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified_ns;  // absent when the file system gave no usable time
  std::string blake3;                        // 64 lower-case hex digits of the file's bytes
  std::uint64_t offset = 0;                  // from the first byte of the body
  std::uint64_t compressed_size = 0;

  bool operator==(const Entry&) const = default;
};

inline constexpr std::uint32_t kFormatVersion = 1;
inline constexpr std::size_t kMaxManifestEntries = 250'000;
inline constexpr std::uint64_t kMaxEntrySize = 8ull << 30;       // 8 GiB
inline constexpr std::uint64_t kMaxArchiveContent = 64ull << 30;  // 64 GiB of file bytes
inline constexpr std::uint64_t kMaxCompressionRatio = 100'000;

struct Manifest {
  std::uint32_t format_version = kFormatVersion;
  std::uint64_t created_ms = 0;
  ExportMode mode = ExportMode::full;
  Source source;
  // Not examined by the archive rules. Its objects keep their members in byte order of the
  // keys, so it is written back in that order.
  nlohmann::json inventory;
  std::vector<Entry> entries;

  bool operator==(const Manifest&) const = default;
};

// Reads manifest bytes strictly: one JSON object and nothing after it but white space; keys in
// any order; no unknown, repeated or missing key in the manifest, its source or its entries
// (a missing `gameVersion` or `modifiedNs` reads as null); exact integers; duplicate keys,
// invalid UTF-8 and over-deep nesting refused anywhere, `inventory` included. Any failure is
// "INVALID_ARCHIVE" / "export.invalidArchive" without context, except that a manifest whose
// `formatVersion` is an integer of 0 to 2^32-1 other than 1 answers "FORMAT_VERSION" /
// "export.formatVersion" before anything else of it is read: a later version may add keys
// this one does not know.
Result<Manifest> deserialize_manifest(std::string_view bytes);

namespace detail {
// The two ways deserialize_manifest reads, for tests that hold them to one answer: the manifest
// when `bytes` is in the written form (the entries exactly as written, last, and nothing after
// the closing brace) and reads strictly, else nothing; and the strict reading of the whole text.
std::optional<Manifest> read_written_manifest(std::string_view bytes);
Result<Manifest> read_manifest_whole(std::string_view bytes);
}  // namespace detail

// The manifest's one written form: compact JSON with the members of the manifest, its source
// and its entries in their fixed order, absent values as null, "/" and non-ASCII characters as
// they are, control characters escaped (\b \f \n \r \t, else \u00 and two lower-case hex
// digits). "INVALID_ARCHIVE" / "export.invalidArchive" when a text is not valid UTF-8.
Result<std::string> write_manifest_json(const Manifest& manifest);

// The archive rules, checked in order, the first failure answered: format version 1
// ("FORMAT_VERSION" / "export.formatVersion"), at most 250,000 entries, an inventory export
// without entries or body, and for each entry in order a valid file path, no second path of
// the same upper-case form, a lower-case hex digest, frames back to back from offset 0, a
// non-empty frame, at most 8 GiB and at most 100,000 times its frame, at most 64 GiB in all;
// then frames that fill `body_length` exactly, and no path that is also the folder of another
// (letter case ignored). Every other failure is "INVALID_ARCHIVE" / "export.invalidArchive"
// without context. No side effects.
Result<void> validate_manifest(const Manifest& manifest, std::uint64_t body_length);

}  // namespace varnwick
