/*
 * Builds the archive header from a manifest and converts it to and from its fixed byte layout,
 * shifting the length byte by byte so that the host's byte order plays no part.
 */
#include "engine/archive/archive_header.h"

#include <algorithm>

namespace varnwick {

ArchiveHeader make_archive_header(std::string_view manifest) {
  ArchiveHeader header;
  std::copy(kArchiveMagic.begin(), kArchiveMagic.end(), header.magic.begin());
  header.manifest_length = manifest.size();
  Blake3Hasher hasher;
  hasher.update(manifest);
  header.manifest_hash = hasher.finalize();
  return header;
}

std::array<char, kArchiveHeaderSize> encode_archive_header(const ArchiveHeader& header) {
  std::array<char, kArchiveHeaderSize> bytes{};
  std::copy(header.magic.begin(), header.magic.end(), bytes.begin());
  for (std::size_t i = 0; i < 8; ++i) {
    // A length of 300 (0x12C) becomes 0x2C, 0x01 and six zero bytes.
    bytes[8 + i] = static_cast<char>((header.manifest_length >> (8 * i)) & 0xff);
  }
  std::copy(header.manifest_hash.begin(), header.manifest_hash.end(), bytes.begin() + 16);
  return bytes;
}

ArchiveHeader decode_archive_header(std::span<const char, kArchiveHeaderSize> bytes) {
  ArchiveHeader header;
  std::copy_n(bytes.begin(), 8, header.magic.begin());
  for (std::size_t i = 0; i < 8; ++i) {
    // Without the unsigned cast, a byte of 0x80 or more would, where char is signed, extend its
    // sign over the higher length bytes.
    header.manifest_length |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[8 + i])) << (8 * i);
  }
  std::transform(bytes.begin() + 16, bytes.end(), header.manifest_hash.begin(),
                 [](char c) { return static_cast<std::uint8_t>(c); });
  return header;
}

}  // namespace varnwick
