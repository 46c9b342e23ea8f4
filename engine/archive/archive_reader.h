// Reading .varnwick archives: the header and manifest, each entry's frame, and the proof that
// a whole archive is intact. Every function works on an open descriptor and reads with pread
// at absolute offsets, so one descriptor can serve the header, the verification and the
// entries in turn (nothing depends on the file position); the path forms open the file once,
// without following a link and without blocking on a FIFO. Nothing is written but what a
// caller's sink does with the bytes; bytes a sink took before a failure stay the caller's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/archive/manifest.h"
#include "engine/archive/zstd_stream.h"
#include "engine/core/app_error.h"
#include "engine/core/progress.h"

namespace varnwick {

// An archive whose header and manifest were read and passed the manifest rules.
struct OpenedArchive {
  Manifest manifest;
  std::uint64_t body_offset = 0;  // 48 + the manifest's length
  std::string manifest_hash;      // 64 lower-case hex digits
};

// Told the length of each decoded chunk after the sink took it.
using ChunkCallback = std::function<void(std::uint64_t length)>;
// Told the uncompressed bytes verified so far and the archive's total (the sum of all sizes).
using VerifyProgress = std::function<void(std::uint64_t verified, std::uint64_t total)>;

// Reads and checks the header (magic, a manifest length of 1 to 32 MiB that the file holds,
// the manifest's digest), reads the manifest and applies validate_manifest with the body
// length the file has. "INVALID_ARCHIVE" / "export.invalidArchive" without context for
// anything wrong but the manifest rules, whose own error ("FORMAT_VERSION" too) is answered.
// Allocates the manifest only once the file is known to hold it.
Result<OpenedArchive> read_archive_header(int fd);
Result<OpenedArchive> read_archive_header(const std::string& path);

// Where the parts of an archive lie, as its header and manifest bytes tell, without decoding
// the manifest: for a reader that decoded it before and must know the file still holds the
// same one (the digest of the manifest bytes) with a body of the same length.
struct ArchiveLayout {
  std::uint64_t body_offset = 0;  // 48 + the manifest's length
  std::uint64_t body_length = 0;  // the bytes after the manifest
  std::string manifest_hash;      // 64 lower-case hex digits
};

// The header checks of read_archive_header (magic, manifest length, the manifest's digest),
// with the same error; the manifest itself is neither decoded nor validated.
Result<ArchiveLayout> read_archive_layout(int fd);

// Decodes entries of one archive into a caller's sink, reusing one decompression context and
// fixed buffers (64 KiB in, 128 KiB out) from entry to entry, whatever the entries' sizes.
// Used by one thread at a time.
class ArchiveEntryReader {
 public:
  // "INVALID_ARCHIVE" / "export.invalidArchive" when no decompression context can be had.
  static Result<ArchiveEntryReader> create();

  // Decodes `entry` (of the manifest that gave `body_offset`): exactly one zstd frame that
  // starts with the frame magic, needs a window of at most 8 MiB, and ends exactly where its
  // `compressedSize` does; at no chunk more decoded bytes than `size`; its digest `blake3`.
  // The cancel flag is tested before every chunk ("CANCELLED" / "export.cancelled"). A sink
  // that refuses a chunk gives "IMPORT_IO" / "import.io" (an empty sink discards). Decoding
  // errors, a window too large, input that ends inside the frame and a chunk past `size` give
  // "INVALID_ARCHIVE" / "export.invalidArchive" without context; a frame that does not start
  // with the magic (a skippable frame included), leaves bytes over or differs from the entry
  // in size or digest gives the same with the entry's path as context.
  Result<void> read(int fd, std::uint64_t body_offset, const Entry& entry, const CancelFlag& cancel,
                    const ByteSink& sink, const ChunkCallback& on_chunk);

  // Lets the reads of `fd` that follow read past the frame in hand, up to the file offset `end`,
  // when that frame is smaller than the input buffer, and keeps what they read for the entries
  // after it: entries read in body order then cost one read for many small frames. The checks
  // of read() are the same either way; a frame's bytes may have been read with an earlier one's.
  void read_ahead(int fd, std::uint64_t end);

  ArchiveEntryReader(ArchiveEntryReader&&) noexcept;
  ArchiveEntryReader& operator=(ArchiveEntryReader&&) noexcept;
  ~ArchiveEntryReader();

 private:
  struct State;
  explicit ArchiveEntryReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// One entry with the reader that the calling thread keeps for such reads (whatever earlier
// entries it read, of this archive or another); see ArchiveEntryReader::read.
Result<void> read_archive_entry(int fd, std::uint64_t body_offset, const Entry& entry, const CancelFlag& cancel,
                                const ByteSink& sink, const ChunkCallback& on_chunk);

// Decodes every entry of `archive` into nothing and reports progress after each chunk (the
// count only grows; the reports come one at a time). The body is read front to back, by
// `readers` readers at once, each over its own run of entries in manifest order; 0 lets the
// size decide (one reader below 4 MiB of frames, else up to four, no more than the processors
// this process may use). The answer is the one reader would give going front to back: the
// error of the earliest entry that fails, a run stopping at its own failure or once an earlier
// entry failed. After the last entry (at once when there are none) a set cancel flag gives
// "CANCELLED", otherwise (total, total) is reported once more.
Result<void> verify_archive_entries(int fd, const OpenedArchive& archive, const CancelFlag& cancel,
                                    const VerifyProgress& progress, unsigned readers = 0);

// read_archive_header, then verify_archive_entries: the whole archive proved intact. Returns
// the manifest. The path form answers "INVALID_ARCHIVE" / "export.invalidArchive" without
// context when the path is not a regular file that can be opened (a link, folder, FIFO,
// socket or device included) and closes the file on every path.
Result<Manifest> verify_archive(int fd, const CancelFlag& cancel, const VerifyProgress& progress);
Result<Manifest> verify_archive(const std::string& path, const CancelFlag& cancel, const VerifyProgress& progress);

}  // namespace varnwick
