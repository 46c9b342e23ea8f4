// Fuzzes the archive reader over whole .varnwick files: header, manifest reading and rules,
// and the decoding of every entry. Any crash, leak, hang or allocation past the caps the
// runner sets is a finding; so is a broken promise of the reader checked below.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/archive/archive_header.h"
#include "engine/archive/archive_reader.h"
#include "engine/archive/blake3_hash.h"

namespace {

using namespace varnwick;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "broken promise: %s\n", what);
  std::abort();
}

// A mutated manifest would almost never carry its own digest; putting the right one in lets
// the fuzzer reach the manifest reading and the entries. (A wrong digest is a plain test.)
void fix_manifest_digest(std::string& bytes) {
  if (bytes.size() < kArchiveHeaderSize) return;
  std::uint64_t length = 0;
  for (int i = 0; i < 8; ++i) length |= std::uint64_t(static_cast<unsigned char>(bytes[8 + i])) << (8 * i);
  if (length == 0 || length > bytes.size() - kArchiveHeaderSize) return;
  Blake3Hasher hasher;
  hasher.update(std::string_view(bytes).substr(kArchiveHeaderSize, length));
  Blake3Digest digest = hasher.finalize();
  std::copy(digest.begin(), digest.end(), bytes.begin() + 16);
}

void check_archive(int fd) {
  auto opened = read_archive_header(fd);
  if (!opened) return;

  // A manifest that was read is written, and read back to the same text.
  auto text = write_manifest_json(opened->manifest);
  if (text) {
    auto again = deserialize_manifest(*text);
    if (!again) broken("a written manifest cannot be read back");
    auto text_again = write_manifest_json(*again);
    if (!text_again || *text_again != *text) broken("a manifest's text changes when read back");
  }

  auto reader = ArchiveEntryReader::create();
  if (!reader) broken("no entry reader");
  for (const Entry& entry : opened->manifest.entries) {
    std::uint64_t taken = 0;
    const ByteSink sink = [&](std::string_view chunk) {
      if (chunk.empty() || chunk.size() > kZstdDecoderChunk) broken("a chunk outside 1 to 128 KiB");
      taken += chunk.size();
      if (taken > entry.size) broken("more bytes handed out than the entry's size");
      return true;
    };
    auto read = reader->read(fd, opened->body_offset, entry, CancelFlag(), sink, {});
    if (read && taken != entry.size) broken("an entry read whole with a wrong length");
  }
  (void)verify_archive(fd, CancelFlag(), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  fix_manifest_digest(bytes);
  int fd = ::memfd_create("archive", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  check_archive(fd);
  ::close(fd);
  return 0;
}
