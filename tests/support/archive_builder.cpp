/*
 * Builds archives in memory, from file contents to finished bytes. archive_of compresses each file
 * into a frame, records its entry and lets relay fill in the positions; bytes then joins the
 * frames and hands them to assemble_archive with the manifest text.
 */
#include "tests/support/archive_builder.h"

#include <stdexcept>

#include "engine/archive/archive_header.h"
#include "engine/archive/blake3_hash.h"
#include "engine/archive/zstd_stream.h"

namespace varnwick::testing {

std::string archive_frame(std::string_view content) {
  std::string frame;
  auto encoder = ZstdFrameEncoder::create([&](std::string_view chunk) {
    frame += chunk;
    return true;
  });
  // finish must succeed before the frame is returned, since it completes the zstd frame.
  if (!encoder || !encoder->write(content) || !encoder->finish()) throw std::runtime_error("zstd encoder failed");
  return frame;
}

// Offsets count from the start of the body: frames of 10, 20 and 5 bytes get 0, 10 and 30. Surplus
// entries or frames are left alone.
void ArchiveParts::relay() {
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < manifest.entries.size() && i < frames.size(); ++i) {
    manifest.entries[i].offset = offset;
    manifest.entries[i].compressed_size = frames[i].size();
    offset += frames[i].size();
  }
}

std::string ArchiveParts::manifest_text() const {
  auto text = write_manifest_json(manifest);
  if (!text) throw std::runtime_error("manifest cannot be written");
  return *text;
}

// Does not call relay, so a frame changed by a test keeps its old offset and size in the manifest
// until the test calls it.
std::string ArchiveParts::bytes() const {
  std::string body;
  for (const std::string& frame : frames) body += frame;
  return assemble_archive(manifest_text(), body);
}

ArchiveParts archive_of(const std::vector<ArchiveFile>& files, ExportMode mode) {
  ArchiveParts parts;
  parts.manifest.created_ms = 1'718'000'000'000;
  parts.manifest.mode = mode;
  parts.manifest.source = Source{"_retail_", "retail", "11.0.2.56421"};
  parts.manifest.inventory = {{"addons", nlohmann::json::array()}, {"complete", true}};
  for (const ArchiveFile& file : files) {
    parts.frames.push_back(archive_frame(file.content));
    // The two zeros are the offset and compressed size, which relay sets below.
    parts.manifest.entries.push_back(
        Entry{file.path, file.content.size(), file.modified_ns, blake3_hex(file.content), 0, 0});
  }
  parts.relay();
  return parts;
}

std::string assemble_archive(std::string_view manifest_text, std::string_view body) {
  auto header = encode_archive_header(make_archive_header(manifest_text));
  std::string bytes(header.begin(), header.end());
  bytes += manifest_text;
  bytes += body;
  return bytes;
}

}  // namespace varnwick::testing
