/*
 * Finds embedded files by URL path, unpacks them and names content types. A page request goes
 * through a chain of exact lookups that ends at the entry page, and the record found can then be
 * handed to the decoder. Lookups return pointers into the table's records and copy nothing, while
 * decoding gives the caller a buffer of its own.
 */
#include "app/lib/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <string>

namespace varnwick::app {

const EmbeddedAsset* AssetTable::find(std::string_view key) const {
  auto it = std::lower_bound(records_.begin(), records_.end(), key,
                             [](const EmbeddedAsset& a, std::string_view k) { return a.key < k; });
  // lower_bound gives the first key not less than the wanted one, so it may be a different key or
  // the end.
  if (it == records_.end() || it->key != key) return nullptr;
  return &*it;
}

const EmbeddedAsset* AssetTable::resolve_request(std::string_view url_path) const {
  constexpr std::string_view kEntry = "/index.html";
  if (url_path.empty() || url_path == "/") return find(kEntry);
  if (const EmbeddedAsset* a = find(url_path)) return a;
  std::string candidate(url_path);
  candidate += ".html";
  if (const EmbeddedAsset* a = find(candidate)) return a;
  candidate.assign(url_path);
  // The path is not empty here, so back() has a character to read. Dropping the slash makes
  // "/docs/" and "/docs" both give "/docs/index.html" instead of a doubled slash.
  if (candidate.back() == '/') candidate.pop_back();
  candidate += kEntry;
  if (const EmbeddedAsset* a = find(candidate)) return a;
  return find(kEntry);
}

std::optional<std::vector<std::uint8_t>> AssetTable::decode(const EmbeddedAsset& asset) {
  // One spare byte lets a stream that decodes to more than decoded_size show itself.
  std::vector<std::uint8_t> out(asset.decoded_size + 1);
  std::size_t out_size = out.size();
  // out_size goes in as the capacity and comes back as the bytes written. Success alone is not
  // enough: a stream shorter than declared also succeeds, and only the size comparison refuses it.
  if (BrotliDecoderDecompress(asset.size, asset.data, &out_size, out.data()) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      out_size != asset.decoded_size) {
    return std::nullopt;
  }
  out.resize(out_size);
  return out;
}

std::string_view mime_type_for_path(std::string_view path) {
  static constexpr struct {
    std::string_view ext, mime;
  } kTypes[] = {
      {".html", "text/html"},         {".htm", "text/html"},        {".js", "text/javascript"},
      {".mjs", "text/javascript"},    {".css", "text/css"},         {".json", "application/json"},
      {".map", "application/json"},   {".svg", "image/svg+xml"},    {".png", "image/png"},
      {".jpg", "image/jpeg"},         {".jpeg", "image/jpeg"},      {".gif", "image/gif"},
      {".webp", "image/webp"},        {".ico", "image/x-icon"},     {".woff", "font/woff"},
      {".woff2", "font/woff2"},       {".ttf", "font/ttf"},         {".otf", "font/otf"},
      {".txt", "text/plain"},         {".wasm", "application/wasm"},
  };
  // Only the last path segment is searched for a dot, so "/dir.js/file" has no extension.
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view ext = name.substr(dot);
    for (const auto& t : kTypes) {
      // Only the path's letters are lowered, so entries of kTypes must be lower case. The whole
      // extension has to match: ".jsx" is not taken for ".js".
      if (std::ranges::equal(ext, t.ext, [](char a, char b) {
            return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
          })) {
        return t.mime;
      }
    }
  }
  return "application/octet-stream";
}

}  // namespace varnwick::app
