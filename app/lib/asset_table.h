#pragma once
// The embedded front end: one record per file of the built page, its content stored as one
// Brotli stream, keyed by the file's absolute URL path. The generated table is sorted by key, so a
// lookup is a binary search over constant data and nothing is built at start-up.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace varnwick::app {

struct EmbeddedAsset {
  std::string_view key;        // absolute URL path, e.g. "/assets/index-3f2a.js"
  std::string_view mime_type;  // "text/javascript", ...
  const std::uint8_t* data;    // Brotli stream
  std::size_t size;            // bytes of the stream
  std::size_t decoded_size;    // bytes of the file
};

// The table compiled into the program (generated at build time from the front end's build).
std::span<const EmbeddedAsset> embedded_assets();
// CSP script sources ('sha256-...') of the table's script files, in key order.
std::span<const std::string_view> embedded_script_sources();

class AssetTable {
 public:
  // records must be sorted by key (byte order) without duplicates.
  explicit AssetTable(std::span<const EmbeddedAsset> records) : records_(records) {}

  const EmbeddedAsset* find(std::string_view key) const;

  // The record that answers a page request for url_path of our own origin: the empty path (or
  // "/") is "/index.html"; a path not found is tried with ".html" appended, then with
  // "/index.html" appended, and last the entry page "/index.html" is taken. nullptr only when
  // the table has no entry page.
  const EmbeddedAsset* resolve_request(std::string_view url_path) const;

  // The file's bytes, or nothing when the stream is corrupt or does not decode to exactly
  // decoded_size bytes (so a damaged build is never served as a truncated file).
  static std::optional<std::vector<std::uint8_t>> decode(const EmbeddedAsset& asset);

 private:
  std::span<const EmbeddedAsset> records_;
};

// The content type served for a file name, from its extension (ASCII case-insensitive);
// "application/octet-stream" for anything unknown.
std::string_view mime_type_for_path(std::string_view path);

}  // namespace varnwick::app
