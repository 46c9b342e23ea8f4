// Archives made in memory for reader tests: one frame per file from the program's encoder, the
// manifest in its written form, the header over it. A test changes any piece (the manifest, a
// frame, the raw bytes) before it assembles the file, to make the damage it needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/archive/manifest.h"

namespace varnwick::testing {

struct ArchiveFile {
  std::string path;
  std::string content;
  std::optional<std::uint64_t> modified_ns = 1'700'000'000'000'000'000ull;
};

struct ArchiveParts {
  Manifest manifest;
  std::vector<std::string> frames;  // one per entry, in entry order

  // Sets every entry's offset and compressed size from the frames.
  void relay();
  // The manifest text; throws when it cannot be written.
  std::string manifest_text() const;
  // Header, manifest text and frames back to back.
  std::string bytes() const;
};

// One zstd frame of `content` as the archive writer makes it.
std::string archive_frame(std::string_view content);

// An archive of `files` in the given order, with a fixed creation time, source and inventory.
ArchiveParts archive_of(const std::vector<ArchiveFile>& files, ExportMode mode = ExportMode::full);

// The header for `manifest_text` followed by it and by `body`.
std::string assemble_archive(std::string_view manifest_text, std::string_view body);

}  // namespace varnwick::testing
