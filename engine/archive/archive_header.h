// The fixed 48 bytes at the start of every .varnwick file: the magic "VARNWK01", the
// manifest's length L as 8 bytes little-endian, and the raw BLAKE3 digest of the L manifest
// bytes that follow. The body of zstd frames comes right after the manifest and ends the file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "engine/archive/blake3_hash.h"

namespace varnwick {

inline constexpr std::string_view kArchiveMagic = "VARNWK01";
inline constexpr std::size_t kArchiveHeaderSize = 48;
// Bounds what a reader allocates for a manifest before its digest is checked.
inline constexpr std::uint64_t kMaxManifestLength = 32ull << 20;

struct ArchiveHeader {
  std::array<char, 8> magic{};
  std::uint64_t manifest_length = 0;
  Blake3Digest manifest_hash{};

  bool operator==(const ArchiveHeader&) const = default;
};

// The header that announces `manifest` (its length and digest).
ArchiveHeader make_archive_header(std::string_view manifest);

std::array<char, kArchiveHeaderSize> encode_archive_header(const ArchiveHeader& header);
// The three fields as they stand, nothing checked.
ArchiveHeader decode_archive_header(std::span<const char, kArchiveHeaderSize> bytes);

}  // namespace varnwick
