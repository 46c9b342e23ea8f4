#include "engine/export/export_writer.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/archive/archive_header.h"
#include "engine/archive/archive_reader.h"
#include "engine/archive/blake3_hash.h"
#include "engine/archive/manifest.h"
#include "engine/archive/zstd_stream.h"
#include "engine/export/source_reader.h"

namespace varnwick {

namespace {

constexpr std::size_t kAssemblyChunk = 128 * 1024;

std::unexpected<AppError> changed(std::string_view path) {
  return std::unexpected(AppError("SOURCE_CHANGED", "export.sourceChanged").with_context(path));
}

const SourceSink kDiscard = [](std::string_view) -> platform::OsResult<void> { return {}; };

// One pass over every planned file, with the progress of the pass: the shared byte counter after
// each chunk and the files finished so far.
class Pass {
 public:
  Pass(const ArchiveWriteJob& job, std::string_view stage) : job_(job), stage_(stage) {}

  void chunk(std::uint64_t length) {
    bytes_ += length;
    report();
  }
  void file_done() {
    ++files_;
    report();
  }

 private:
  void report() const {
    job_.progress(ProgressUpdate{stage_, bytes_, job_.total_bytes, files_, job_.plan.files.size(), true});
  }

  const ArchiveWriteJob& job_;
  std::string_view stage_;
  std::uint64_t bytes_ = 0;
  std::uint64_t files_ = 0;
};

// The compressor's output goes to the body file through the hooks, gathered into writes of up
// to kBodyWrite bytes: most game files compress to a frame of a few KiB, and one write each
// would cost a system call per file. The first I/O error is kept, since the encoder itself
// only learns that its sink refused; bytes taken but not yet written are written by flush(),
// whose error counts the same.
class BodyWriter {
 public:
  static constexpr std::size_t kBodyWrite = 64 * 1024;

  BodyWriter(IoHooks& hooks, int fd) : hooks_(hooks), fd_(fd) { pending_.reserve(kBodyWrite); }

  bool take(std::string_view chunk) {
    if (pending_.size() + chunk.size() > kBodyWrite && !flush()) return false;
    if (chunk.size() >= kBodyWrite) {
      if (!write(chunk)) return false;
    } else {
      pending_.append(chunk);
    }
    position_ += chunk.size();
    return true;
  }

  bool flush() {
    if (pending_.empty()) return true;
    if (!write(pending_)) return false;
    pending_.clear();
    return true;
  }

  // The errno behind a failed encoder call: the sink's own, or an I/O error for the compressor.
  platform::OsError error_of(ZstdError error) const {
    if (error == ZstdError::sink_refused && error_) return *error_;
    return platform::OsError{EIO};
  }
  // The errno behind a failed flush().
  platform::OsError flush_error() const { return error_.value_or(platform::OsError{EIO}); }

  // The body's length once every byte taken is written.
  std::uint64_t position() const { return position_; }

 private:
  bool write(std::string_view bytes) {
    if (auto written = guarded_write(hooks_, fd_, bytes); !written) {
      error_ = written.error();
      return false;
    }
    return true;
  }

  IoHooks& hooks_;
  int fd_;
  std::string pending_;
  std::uint64_t position_ = 0;
  std::optional<platform::OsError> error_;
};

std::uint64_t now_ms() {
  auto ns = platform::now_realtime_ns();
  return ns ? *ns / 1'000'000 : 0;
}

bool same_files(const std::vector<PlannedFile>& a, const std::vector<PlannedFile>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].path != b[i].path || a[i].size != b[i].size || a[i].modified_ns != b[i].modified_ns) return false;
  }
  return true;
}

Result<void> write_piece(const ArchiveWriteJob& job, std::string_view bytes) {
  if (auto written = guarded_write(job.hooks, job.archive.fd.get(), bytes); !written) return export_io_failure(written.error());
  return {};
}

// Closes the temporary file and removes its name; whether that worked.
bool remove_temp(const platform::DirHandle& dir, ExportTempFile& file) {
  file.fd = platform::UniqueFd();
  return platform::unlink_at(dir, file.name).has_value();
}

// After a failed no-replace rename: whether the archive nonetheless stands under the final name.
// The link + unlink fallback can fail at the unlink, when the link has already published it.
bool published_anyway(const platform::DirHandle& dir, std::string_view name, int archive_fd) {
  auto at_name = platform::stat_at(dir, name);
  auto ours = platform::fstat(archive_fd);
  return at_name && ours && at_name->device == ours->device && at_name->inode == ours->inode;
}

// A pass that only hashes: every planned file read in plan order into nothing, `take` given
// each file's index and digest (its error ends the pass).
template <typename Take>
Result<void> digest_pass(const ArchiveWriteJob& job, const SourceRoot& root, std::string_view stage,
                         std::string_view phase, Take take) {
  Pass pass(job, stage);
  SourcePass sources(root, job.plan.files);
  for (std::size_t i = 0; i < job.plan.files.size(); ++i) {
    auto digest = sources.read(i, job.cancel, phase, job.hooks, kDiscard, [&](std::uint64_t n) { pass.chunk(n); });
    if (!digest) return std::unexpected(digest.error());
    if (Result<void> taken = take(i, std::move(*digest)); !taken) return taken;
    pass.file_done();
  }
  return {};
}

// Pass 1, hashing: the digests every later read must reproduce.
Result<std::vector<std::string>> hash_sources(const ArchiveWriteJob& job, const SourceRoot& root) {
  std::vector<std::string> digests;
  digests.reserve(job.plan.files.size());
  auto hashed = digest_pass(job, root, "export.hashing", kPhaseHashing, [&](std::size_t, std::string digest) {
    digests.push_back(std::move(digest));
    return Result<void>();
  });
  if (!hashed) return std::unexpected(hashed.error());
  return digests;
}

// Pass 2, compressing: one frame per file into the body, from one context reset before each
// file, each file's digest again the one of pass 1. Answers the manifest's entries.
Result<std::vector<Entry>> compress_sources(const ArchiveWriteJob& job, const SourceRoot& root,
                                            const std::vector<std::string>& digests) {
  const ExportPlan& plan = job.plan;
  std::vector<Entry> entries;
  entries.reserve(plan.files.size());
  BodyWriter body(job.hooks, job.body.fd.get());
  std::optional<ZstdFrameEncoder> encoder;
  Pass pass(job, "export.compressing");
  SourcePass sources(root, plan.files);
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    const PlannedFile& file = plan.files[i];
    if (job.cancel.cancelled()) return cancelled();
    const std::uint64_t start = body.position();
    if (!encoder) {
      auto created = ZstdFrameEncoder::create([&](std::string_view chunk) { return body.take(chunk); });
      if (!created) return fail("EXPORT_IO", "export.io");
      encoder.emplace(std::move(*created));
    } else if (!encoder->reset()) {
      return fail("EXPORT_IO", "export.io");
    }
    auto compress = [&](std::string_view chunk) -> platform::OsResult<void> {
      if (auto written = encoder->write(chunk); !written) return std::unexpected(body.error_of(written.error()));
      return {};
    };
    auto digest = sources.read(i, job.cancel, kPhaseCompressing, job.hooks, compress,
                               [&](std::uint64_t n) { pass.chunk(n); });
    if (!digest) return std::unexpected(digest.error());
    if (auto finished = encoder->finish(); !finished) return export_io_failure(body.error_of(finished.error()));
    if (*digest != digests[i]) return changed(file.path);
    entries.push_back(
        Entry{file.path, file.size, file.modified_ns, std::move(*digest), start, body.position() - start});
    pass.file_done();
  }
  if (!body.flush()) return export_io_failure(body.flush_error());
  return entries;
}

// The manifest of the plan and its entries, dated now.
Manifest manifest_of(const ExportPlan& plan, std::vector<Entry> entries) {
  Manifest manifest;
  manifest.format_version = kFormatVersion;
  manifest.created_ms = now_ms();
  manifest.mode = plan.selection.mode;
  manifest.source = plan.source;
  manifest.inventory = plan.inventory;
  manifest.entries = std::move(entries);
  return manifest;
}

// The manifest validated against the body written and serialised (at most 32 MiB), and the
// second space check. Answers the manifest's text with the header over it.
struct ManifestText {
  std::string text;
  ArchiveHeader header;
  std::uint64_t body_length = 0;  // the body file's, which the manifest was checked against
};
Result<ManifestText> finish_manifest(const ArchiveWriteJob& job, const Manifest& manifest) {
  auto body_info = platform::fstat(job.body.fd.get());
  if (!body_info) return export_io_failure(body_info.error());
  const std::uint64_t body_length = body_info->size;
  if (auto valid = validate_manifest(manifest, body_length); !valid) return std::unexpected(valid.error());
  auto text = write_manifest_json(manifest);
  if (!text) return std::unexpected(text.error());
  if (text->size() > kMaxManifestLength) return fail("EXPORT_LIMIT", "export.limit");
  const ArchiveHeader header = make_archive_header(*text);

  auto free_bytes = job.hooks.available_space(job.destination_dir, job.destination_path);
  if (!free_bytes) return export_io_failure(free_bytes.error());
  // Neither sum can overflow: the body holds at most what the volume does, the manifest 32 MiB.
  if (*free_bytes < body_length + text->size() + kArchiveSpaceMargin) return fail("NO_SPACE", "export.noSpace");
  return ManifestText{std::move(*text), header, body_length};
}

// Assembling: header, manifest and the body copied behind them into the archive file, flushed.
Result<void> assemble_archive(const ArchiveWriteJob& job, const ManifestText& manifest) {
  const auto encoded = encode_archive_header(manifest.header);
  const std::string_view raw(encoded.data(), encoded.size());
  for (std::string_view piece :
       {raw.substr(0, 8), raw.substr(8, 8), raw.substr(16, 32), std::string_view(manifest.text)}) {
    if (auto written = write_piece(job, piece); !written) return std::unexpected(written.error());
  }
  std::vector<char> buffer(kAssemblyChunk);
  std::uint64_t copied = 0;
  for (;;) {
    if (job.cancel.cancelled()) return cancelled();
    auto n = platform::pread(job.body.fd.get(), buffer, copied);
    if (!n) return export_io_failure(n.error());
    if (*n == 0) break;
    if (auto written = write_piece(job, std::string_view(buffer.data(), *n)); !written) {
      return std::unexpected(written.error());
    }
    copied += *n;
    job.progress(ProgressUpdate{"export.assembling", copied, manifest.body_length, 0, 0, true});
  }
  if (auto flushed = platform::make_durable(job.archive.fd.get()); !flushed) return export_io_failure(flushed.error());
  return {};
}

// Verifying: the archive read back through the descriptor written, never by its name, which
// another process could have pointed elsewhere meanwhile.
Result<void> verify_written(const ArchiveWriteJob& job) {
  auto verified = verify_archive(job.archive.fd.get(), job.cancel, [&](std::uint64_t done, std::uint64_t total) {
    job.progress(ProgressUpdate{"export.verifying", done, total, 0, 0, true});
  });
  if (!verified) return std::unexpected(verified.error());
  return {};
}

// The second planning must find the same files, sizes, times, inventory and game version.
Result<void> plan_again(const ExportPlan& plan, const CancelFlag& cancel) {
  auto again = plan_export(plan.root, plan.selection, cancel, [](std::uint64_t, std::uint64_t) {});
  if (!again) return std::unexpected(again.error());
  if (!same_files(plan.files, again->files) || again->inventory != plan.inventory ||
      again->source.game_version != plan.source.game_version) {
    return fail("SOURCE_CHANGED", "export.sourceChanged");
  }
  return {};
}

// Pass 3, rechecking: every file read a third time, with the digest of pass 1.
Result<void> recheck_sources(const ArchiveWriteJob& job, const SourceRoot& root,
                             const std::vector<std::string>& digests) {
  const ExportPlan& plan = job.plan;
  auto rechecked = digest_pass(job, root, "export.rechecking", kPhaseRechecking,
                               [&](std::size_t i, const std::string& digest) -> Result<void> {
                                 if (digest != digests[i]) return changed(plan.files[i].path);
                                 return {};
                               });
  if (!rechecked) return rechecked;
  job.progress(ProgressUpdate{"export.rechecking", job.total_bytes, job.total_bytes, plan.files.size(),
                              plan.files.size(), true});
  return {};
}

}  // namespace

Result<WrittenArchive> write_archive(const ArchiveWriteJob& job) {
  const ExportPlan& plan = job.plan;
  auto root = open_source_root(plan.root);
  if (!root) return std::unexpected(root.error());

  auto digests = hash_sources(job, *root);
  if (!digests) return std::unexpected(digests.error());
  auto entries = compress_sources(job, *root, *digests);
  if (!entries) return std::unexpected(entries.error());
  const Manifest manifest = manifest_of(plan, std::move(*entries));
  auto text = finish_manifest(job, manifest);
  if (!text) return std::unexpected(text.error());
  if (auto assembled = assemble_archive(job, *text); !assembled) return std::unexpected(assembled.error());
  if (auto verified = verify_written(job); !verified) return std::unexpected(verified.error());
  if (auto same = plan_again(plan, job.cancel); !same) return std::unexpected(same.error());
  if (auto rechecked = recheck_sources(job, *root, *digests); !rechecked) return std::unexpected(rechecked.error());
  if (job.cancel.cancelled()) return cancelled();

  auto archive_info = platform::fstat(job.archive.fd.get());
  if (!archive_info) return export_io_failure(archive_info.error());
  return WrittenArchive{job.final_path,      to_hex(text->header.manifest_hash), job.total_bytes, archive_info->size,
                        plan.files.size(), manifest.created_ms};
}

Result<WrittenArchive> run_export_write(const ExportPlan& plan, const std::string& destination,
                                        std::span<const std::string> configured_roots, const CancelFlag& cancel,
                                        ProgressEmitter& emitter) {
  ProductionIoHooks hooks;
  ProgressReporter progress = [&](const ProgressUpdate& update) { emitter.report(update); };
  return run_export_write(plan, destination, configured_roots, cancel, progress, hooks);
}

Result<WrittenArchive> run_export_write(const ExportPlan& plan, const std::string& destination,
                                        std::span<const std::string> configured_roots, const CancelFlag& cancel,
                                        const ProgressReporter& progress, IoHooks& hooks) {
  if (cancel.cancelled()) return fail("CANCELLED", "export.cancelled");
  std::vector<std::string> roots(configured_roots.begin(), configured_roots.end());
  roots.push_back(plan.root);
  auto checked = check_export_destination(destination, roots);
  if (!checked) return std::unexpected(checked.error());
  const platform::DirHandle& dir = checked->dir;

  std::uint64_t total = 0;
  for (const PlannedFile& file : plan.files) total += file.size;
  auto needed = first_space_needed(total, plan.files.size());
  if (!needed) return fail("INVALID_ARCHIVE", "export.invalidArchive");
  auto free_bytes = hooks.available_space(dir, checked->folder);
  if (!free_bytes) return export_io_failure(free_bytes.error());
  if (*free_bytes < *needed) return fail("NO_SPACE", "export.noSpace");

  auto body = archive_temp_file(dir);
  if (!body) return std::unexpected(body.error());
  auto archive = archive_temp_file(dir);
  if (!archive) {
    remove_temp(dir, *body);
    return std::unexpected(archive.error());
  }

  auto written = write_archive(ArchiveWriteJob{plan, cancel, hooks, progress, total, *body, dir, checked->folder,
                                               *archive, checked->path});
  const bool body_removed = remove_temp(dir, *body);
  if (!written) {
    const bool archive_removed = remove_temp(dir, *archive);
    if (!body_removed || !archive_removed) return fail("EXPORT_CLEANUP", "export.cleanup");
    return std::unexpected(written.error());
  }
  if (!body_removed) {
    remove_temp(dir, *archive);
    return fail("EXPORT_CLEANUP", "export.cleanup");
  }
  if (cancel.cancelled()) {
    if (!remove_temp(dir, *archive)) return fail("EXPORT_CLEANUP", "export.cleanup");
    return fail("CANCELLED", "export.cancelled");
  }

  progress(ProgressUpdate{"export.publishing", written->archive_bytes, written->archive_bytes, written->file_count,
                          written->file_count, false});
  // The temporary file was made private to this user; the published archive is an ordinary file.
  auto abandon = [&](platform::OsError error) -> std::unexpected<AppError> {
    if (!remove_temp(dir, *archive)) return fail("EXPORT_CLEANUP", "export.cleanup");
    return export_io_failure(error);
  };
  if (auto mode = platform::change_mode(archive->fd.get(), 0644); !mode) return abandon(mode.error());
  if (auto moved = platform::rename_no_replace_at(dir, archive->name, dir, checked->name); !moved) {
    if (!published_anyway(dir, checked->name, archive->fd.get())) {
      platform::change_mode(archive->fd.get(), 0600);
      return abandon(moved.error());
    }
    // Published by the link; the temporary name that still leads to it goes when it can.
    platform::unlink_at(dir, archive->name);
  }
  if (auto flushed = platform::make_durable(archive->fd.get()); !flushed) return export_io_failure(flushed.error());
  if (auto flushed = platform::make_durable(dir); !flushed) return export_io_failure(flushed.error());
  archive->fd = platform::UniqueFd();
  return written;
}

}  // namespace varnwick
