// The archive writer: an export plan turned into a complete, verified archive inside a
// temporary file, and its publishing by a rename that never replaces.
//
// Guarantees when it succeeds: the temporary archive holds a valid archive of exactly the
// planned files, flushed to disk and read back through the descriptor the writer holds; every
// source file was read three times (hash, compress, recheck) with one digest, and a second
// planning found the same files, sizes, times and inventory. So a published archive holds the
// files as they were when the export began, and none changed during it.
// Not guaranteed: anything about the temporary files after a failure. The writer never deletes;
// the caller removes both files whatever the outcome.
//
// Guarantees of run_export_write: nothing appears under the destination's name until the
// archive is complete, verified, flushed and renamed there in one step that cannot replace a
// file someone else created meanwhile; the destination folder is the one that was checked,
// held open from the check to the last flush; success is reported only once the new name is
// flushed in that folder. On failure both temporary files are removed; only when a removal
// fails ("EXPORT_CLEANUP") may a ".varnwick-XXXXXX.partial" file stay. A crash may leave such
// files, never a partial archive under the destination's name.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "engine/core/app_error.h"
#include "engine/core/progress.h"
#include "engine/export/export_destination.h"
#include "engine/export/export_plan.h"
#include "engine/export/io_hooks.h"
#include "engine/platform/dir_handle.h"
#include "engine/platform/os.h"

namespace varnwick {

// Bytes the second space check wants free beyond body and manifest: the header and 8 MiB.
inline constexpr std::uint64_t kArchiveSpaceMargin = (8ull << 20) + 48;

using ProgressReporter = std::function<void(const ProgressUpdate& update)>;

// What write_archive works with; everything is borrowed from the caller.
struct ArchiveWriteJob {
  const ExportPlan& plan;
  const CancelFlag& cancel;
  IoHooks& hooks;
  const ProgressReporter& progress;
  std::uint64_t total_bytes;  // the sum of the planned files' sizes
  ExportTempFile& body;
  const platform::DirHandle& destination_dir;  // the folder that will receive the archive
  const std::string& destination_path;         // its path, for the hooks
  ExportTempFile& archive;
  const std::string& final_path;  // where the archive will be published
};

struct WrittenArchive {
  std::string path;  // the final path
  std::string manifest_hash;  // 64 lower-case hex digits
  std::uint64_t original_bytes = 0;  // the planned files' bytes
  std::uint64_t archive_bytes = 0;   // the archive file's length
  std::uint64_t file_count = 0;
  std::uint64_t created_ms = 0;  // the manifest's creation time
  bool operator==(const WrittenArchive&) const = default;
};

// Hashes every planned file, compresses each into one zstd frame of the body file (one
// compression context for the whole export, reset per file, so each frame equals a fresh
// context's) while hashing it again, builds and validates the manifest (at most 32 MiB),
// checks the free space a second time, writes header, manifest and body into the archive
// file, flushes it, verifies it through its descriptor, plans again and hashes every file a
// third time. Each pass reads the files in plan order through one SourcePass, so a folder of
// the installation is opened once a pass and held while its files are read. Progress goes to
// `progress` with the stages "export.hashing", "export.compressing", "export.assembling",
// "export.verifying" and "export.rechecking".
// Fails with the source reader's errors, "SOURCE_CHANGED" when a digest or the second plan
// differs, "EXPORT_LIMIT", "NO_SPACE", the I/O errors of export_io_error, the manifest rules'
// and the reader's errors, and "CANCELLED" / "export.cancelled".
Result<WrittenArchive> write_archive(const ArchiveWriteJob& job);

// Writes the plan's archive and publishes it at `destination`: the destination checked against
// `configured_roots` and the plan's root, the first space check, the two temporary files, the
// writer, then the clean-up or the publishing rename and the flushes. The cancel flag is
// tested before and after writing; from publishing on nothing is cancellable. Errors: those of
// check_export_destination and write_archive, "INVALID_ARCHIVE" for an estimate out of range,
// "NO_SPACE", export_io_error ("EXPORT_DESTINATION" when a file appeared under the name),
// "EXPORT_CLEANUP" in place of the error when a temporary file cannot be removed, and
// "CANCELLED" / "export.cancelled".
Result<WrittenArchive> run_export_write(const ExportPlan& plan, const std::string& destination,
                                        std::span<const std::string> configured_roots, const CancelFlag& cancel,
                                        ProgressEmitter& emitter);

// The same through other hooks (tests script the volume and veto opens and writes).
Result<WrittenArchive> run_export_write(const ExportPlan& plan, const std::string& destination,
                                        std::span<const std::string> configured_roots, const CancelFlag& cancel,
                                        const ProgressReporter& progress, IoHooks& hooks);

}  // namespace varnwick
