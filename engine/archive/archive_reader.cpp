#include "engine/archive/archive_reader.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "engine/archive/archive_header.h"
#include "engine/archive/blake3_hash.h"
#include "engine/core/index_workers.h"
#include "engine/platform/os.h"

namespace varnwick {

namespace {

constexpr std::size_t kInputBuffer = 64 * 1024;
// Every zstd frame begins with these bytes; a skippable frame would decode to nothing.
constexpr std::array<char, 4> kZstdFrameMagic = {'\x28', '\xB5', '\x2F', '\xFD'};

std::unexpected<AppError> invalid_entry(const Entry& entry) {
  return std::unexpected(AppError("INVALID_ARCHIVE", "export.invalidArchive").with_context(entry.path));
}

// Fills `out` from `offset`; false when the file ends first or a read fails.
bool pread_exact(int fd, std::span<char> out, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = platform::pread(fd, out.subspan(done), offset + done);
    if (!n || *n == 0) return false;
    done += *n;
  }
  return true;
}

}  // namespace

// --- header and manifest ---------------------------------------------------------------------

namespace {

// The header checked and the manifest's bytes read into `bytes` and checked against its digest.
Result<ArchiveLayout> read_manifest_bytes(int fd, std::string& bytes) {
  std::array<char, kArchiveHeaderSize> raw{};
  if (!pread_exact(fd, raw, 0)) return invalid_archive();
  const ArchiveHeader header = decode_archive_header(raw);
  if (std::string_view(header.magic.data(), header.magic.size()) != kArchiveMagic) return invalid_archive();
  const std::uint64_t length = header.manifest_length;
  if (length == 0 || length > kMaxManifestLength) return invalid_archive();
  auto info = platform::fstat(fd);
  if (!info) return invalid_archive();
  if (info->size < kArchiveHeaderSize + length) return invalid_archive();

  bytes.assign(length, '\0');
  if (!pread_exact(fd, bytes, kArchiveHeaderSize)) return invalid_archive();
  Blake3Hasher hasher;
  hasher.update(bytes);
  const Blake3Digest digest = hasher.finalize();
  if (digest != header.manifest_hash) return invalid_archive();
  return ArchiveLayout{kArchiveHeaderSize + length, info->size - kArchiveHeaderSize - length, to_hex(digest)};
}

}  // namespace

Result<OpenedArchive> read_archive_header(int fd) {
  std::string bytes;
  auto layout = read_manifest_bytes(fd, bytes);
  if (!layout) return std::unexpected(layout.error());
  auto manifest = deserialize_manifest(bytes);
  if (!manifest) return std::unexpected(manifest.error());
  if (auto valid = validate_manifest(*manifest, layout->body_length); !valid) return std::unexpected(valid.error());
  return OpenedArchive{std::move(*manifest), layout->body_offset, std::move(layout->manifest_hash)};
}

Result<ArchiveLayout> read_archive_layout(int fd) {
  std::string bytes;
  return read_manifest_bytes(fd, bytes);
}

Result<OpenedArchive> read_archive_header(const std::string& path) {
  auto fd = platform::open_regular_read(path);
  if (!fd) return invalid_archive();
  return read_archive_header(fd->get());
}

// --- entries ---------------------------------------------------------------------------------

struct ArchiveEntryReader::State {
  // Why the decoder's sink stopped the stream.
  enum class Stop { none, cancelled, past_size, sink_refused };

  std::optional<ZstdFrameDecoder> decoder;
  std::vector<char> input = std::vector<char>(kInputBuffer);
  // The bytes of the file last read that `input` holds: [window_start, window_start +
  // window_length). They serve a later entry only for the file named by read_ahead().
  std::uint64_t window_start = 0;
  std::size_t window_length = 0;
  int ahead_fd = -1;
  std::uint64_t ahead_until = 0;

  // The entry being read.
  const Entry* entry = nullptr;
  const CancelFlag* cancel = nullptr;
  const ByteSink* sink = nullptr;
  const ChunkCallback* on_chunk = nullptr;
  Blake3Hasher hasher;
  std::uint64_t decoded = 0;
  Stop stop = Stop::none;

  // Each chunk the decoder yields, checked before anything else sees it.
  bool take(std::string_view chunk) {
    if (cancel->cancelled()) {
      stop = Stop::cancelled;
      return false;
    }
    std::uint64_t total = 0;
    if (__builtin_add_overflow(decoded, chunk.size(), &total) || total > entry->size) {
      stop = Stop::past_size;
      return false;
    }
    decoded = total;
    hasher.update(chunk);
    if (*sink && !(*sink)(chunk)) {
      stop = Stop::sink_refused;
      return false;
    }
    if (*on_chunk) (*on_chunk)(chunk.size());
    return true;
  }

  // Up to `remaining` bytes of `fd` from `position`: from the window when it holds them, else
  // one read of up to a whole buffer. A frame smaller than the buffer reads on past its end (up
  // to ahead_until), so that a run of small frames costs one read; a larger one reads only its
  // own bytes, its pieces being full reads already. Empty at the end of the file.
  platform::OsResult<std::string_view> input_at(int fd, std::uint64_t position, std::uint64_t remaining,
                                                bool small_frame) {
    if (window_length > 0 && position >= window_start && position - window_start < window_length) {
      const auto at = static_cast<std::size_t>(position - window_start);
      return std::string_view(input.data() + at, std::min<std::uint64_t>(window_length - at, remaining));
    }
    std::uint64_t want = remaining;
    if (small_frame && fd == ahead_fd && ahead_until > position) want = std::max(want, ahead_until - position);
    want = std::min<std::uint64_t>(want, input.size());
    window_length = 0;
    auto n = platform::pread(fd, std::span<char>(input.data(), static_cast<std::size_t>(want)), position);
    if (!n) return std::unexpected(n.error());
    window_start = position;
    window_length = *n;
    return std::string_view(input.data(), std::min<std::uint64_t>(*n, remaining));
  }

  std::unexpected<AppError> error_of(ZstdError error) const {
    switch (error) {
      case ZstdError::sink_refused:
        if (stop == Stop::cancelled) return cancelled();
        if (stop == Stop::sink_refused) return fail("IMPORT_IO", "import.io");
        return invalid_archive();
      case ZstdError::trailing_data: return invalid_entry(*entry);
      default: return invalid_archive();
    }
  }
};

ArchiveEntryReader::ArchiveEntryReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
ArchiveEntryReader::ArchiveEntryReader(ArchiveEntryReader&&) noexcept = default;
ArchiveEntryReader& ArchiveEntryReader::operator=(ArchiveEntryReader&&) noexcept = default;
ArchiveEntryReader::~ArchiveEntryReader() = default;

Result<ArchiveEntryReader> ArchiveEntryReader::create() {
  auto state = std::make_unique<State>();
  State* raw = state.get();
  auto decoder = ZstdFrameDecoder::create([raw](std::string_view chunk) { return raw->take(chunk); });
  if (!decoder) return invalid_archive();
  state->decoder.emplace(std::move(*decoder));
  return ArchiveEntryReader(std::move(state));
}

Result<void> ArchiveEntryReader::read(int fd, std::uint64_t body_offset, const Entry& entry, const CancelFlag& cancel,
                                      const ByteSink& sink, const ChunkCallback& on_chunk) {
  if (cancel.cancelled()) return cancelled();
  State& s = *state_;
  if (fd != s.ahead_fd) s.window_length = 0;
  if (!s.decoder->reset()) return invalid_archive();
  s.entry = &entry;
  s.cancel = &cancel;
  s.sink = &sink;
  s.on_chunk = &on_chunk;
  s.hasher = Blake3Hasher();
  s.decoded = 0;
  s.stop = State::Stop::none;

  std::uint64_t position = 0;
  if (__builtin_add_overflow(body_offset, entry.offset, &position)) return invalid_archive();
  std::uint64_t remaining = entry.compressed_size;
  const bool small_frame = entry.compressed_size < s.input.size();
  std::size_t magic_checked = 0;
  while (remaining > 0) {
    if (cancel.cancelled()) return cancelled();
    auto piece = s.input_at(fd, position, remaining, small_frame);
    if (!piece) return invalid_archive();
    if (piece->empty()) {
      // The file ends early: inside the frame, or after a frame that ended too soon.
      if (s.decoder->frame_complete()) return invalid_entry(entry);
      return invalid_archive();
    }
    for (std::size_t i = 0; magic_checked < kZstdFrameMagic.size() && i < piece->size(); ++i, ++magic_checked) {
      if ((*piece)[i] != kZstdFrameMagic[magic_checked]) return invalid_entry(entry);
    }
    if (auto written = s.decoder->write(*piece); !written) return s.error_of(written.error());
    position += piece->size();
    remaining -= piece->size();
  }
  if (auto done = s.decoder->finish(); !done) return s.error_of(done.error());
  if (s.decoded != entry.size || to_hex(s.hasher.finalize()) != entry.blake3) return invalid_entry(entry);
  return {};
}

void ArchiveEntryReader::read_ahead(int fd, std::uint64_t end) {
  state_->ahead_fd = fd;
  state_->ahead_until = end;
  state_->window_length = 0;
}

Result<void> read_archive_entry(int fd, std::uint64_t body_offset, const Entry& entry, const CancelFlag& cancel,
                                const ByteSink& sink, const ChunkCallback& on_chunk) {
  if (cancel.cancelled()) return cancelled();
  // Each thread keeps its reader: for a small entry, setting up a decompression context and its
  // buffers costs more than the decoding. A sink that reads an entry itself gets a reader of its own.
  thread_local std::optional<ArchiveEntryReader> kept;
  thread_local bool in_use = false;
  if (in_use) {
    auto reader = ArchiveEntryReader::create();
    if (!reader) return std::unexpected(reader.error());
    return reader->read(fd, body_offset, entry, cancel, sink, on_chunk);
  }
  if (!kept) {
    auto reader = ArchiveEntryReader::create();
    if (!reader) return std::unexpected(reader.error());
    kept.emplace(std::move(*reader));
  }
  struct InUse {
    bool& flag;
    explicit InUse(bool& f) : flag(f) { flag = true; }
    ~InUse() { flag = false; }
  } using_it(in_use);
  return kept->read(fd, body_offset, entry, cancel, sink, on_chunk);
}

// --- verification ----------------------------------------------------------------------------

namespace {

// A body of at least this many compressed bytes is verified by several readers at once, each
// over its own run of entries: decoding and hashing are the work, and they take one processor.
constexpr std::uint64_t kSharedVerificationFrom = 4 * 1024 * 1024;
constexpr unsigned kVerificationReaders = 4;

// Entries [first, last) of the manifest and the end of their frames in the file.
struct EntryRun {
  std::size_t first = 0;
  std::size_t last = 0;
  std::uint64_t end = 0;
};

// The entries cut into `count` runs of about as many compressed bytes each, in manifest order.
std::vector<EntryRun> entry_runs(const std::vector<Entry>& entries, std::uint64_t body_offset,
                                 std::uint64_t body_length, unsigned count) {
  std::vector<EntryRun> runs;
  const std::uint64_t share = body_length / count + 1;
  std::uint64_t position = body_offset;
  EntryRun run;
  std::uint64_t in_run = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    position += entries[i].compressed_size;
    in_run += entries[i].compressed_size;
    if (in_run >= share || i + 1 == entries.size()) {
      run.last = i + 1;
      run.end = position;
      runs.push_back(run);
      run = EntryRun{i + 1, i + 1, position};
      in_run = 0;
    }
  }
  return runs;
}

}  // namespace

Result<void> verify_archive_entries(int fd, const OpenedArchive& archive, const CancelFlag& cancel,
                                    const VerifyProgress& progress, unsigned readers) {
  const std::vector<Entry>& entries = archive.manifest.entries;
  std::uint64_t total = 0;
  std::uint64_t body_length = 0;
  // At most 64 GiB and what the file holds once validated.
  for (const Entry& entry : entries) {
    total += entry.size;
    body_length += entry.compressed_size;
  }
  if (readers == 0) {
    readers = body_length < kSharedVerificationFrom
                  ? 1
                  : static_cast<unsigned>(std::min<std::size_t>(kVerificationReaders, platform::usable_processor_count()));
  }
  readers = static_cast<unsigned>(std::min<std::size_t>(std::max(1u, readers), std::max<std::size_t>(1, entries.size())));
  std::uint64_t body_end = 0;
  if (__builtin_add_overflow(archive.body_offset, body_length, &body_end)) body_end = 0;
  const std::vector<EntryRun> runs = entry_runs(entries, archive.body_offset, body_length, readers);

  // Several readers report into one count; the reports are made one at a time and never go back.
  std::atomic<std::uint64_t> verified = 0;
  std::mutex report_mutex;
  const ChunkCallback count = [&](std::uint64_t length) {
    verified.fetch_add(length, std::memory_order_relaxed);
    if (!progress) return;
    std::lock_guard lock(report_mutex);
    progress(verified.load(std::memory_order_relaxed), total);
  };
  // The failure of the earliest entry wins, as when one reader goes front to back: a run stops at
  // its own failure or once an earlier entry failed.
  std::atomic<std::size_t> failed_at = entries.size();
  std::vector<std::optional<AppError>> failures(runs.size());
  auto verify_run = [&](std::size_t r) {
    const EntryRun& run = runs[r];
    auto reader = ArchiveEntryReader::create();
    if (!reader) {
      failures[r] = reader.error();
      std::size_t seen = failed_at.load();
      while (run.first < seen && !failed_at.compare_exchange_weak(seen, run.first)) {
      }
      return;
    }
    // The frames lie back to back in manifest order: the run is read front to back.
    if (body_end != 0) reader->read_ahead(fd, r + 1 == runs.size() ? body_end : run.end);
    const ByteSink discard = [](std::string_view) { return true; };
    for (std::size_t i = run.first; i < run.last; ++i) {
      if (failed_at.load(std::memory_order_relaxed) < i) return;
      if (auto read = reader->read(fd, archive.body_offset, entries[i], cancel, discard, count); !read) {
        failures[r] = read.error();
        std::size_t seen = failed_at.load();
        while (i < seen && !failed_at.compare_exchange_weak(seen, i)) {
        }
        return;
      }
    }
  };
  // Each run answers in its own slot; a later run stops by itself once an earlier entry failed.
  (void)for_each_index(
      runs.size(),
      [&](std::size_t r) -> Result<void> {
        verify_run(r);
        return {};
      },
      IndexWorkers{.from = 2, .max_threads = runs.size(), .on_progress = {}});
  for (const std::optional<AppError>& failure : failures) {
    if (failure) return std::unexpected(*failure);
  }
  if (cancel.cancelled()) return cancelled();
  if (progress) progress(total, total);
  return {};
}

Result<Manifest> verify_archive(int fd, const CancelFlag& cancel, const VerifyProgress& progress) {
  auto archive = read_archive_header(fd);
  if (!archive) return std::unexpected(archive.error());
  if (auto verified = verify_archive_entries(fd, *archive, cancel, progress); !verified) {
    return std::unexpected(verified.error());
  }
  return std::move(archive->manifest);
}

Result<Manifest> verify_archive(const std::string& path, const CancelFlag& cancel, const VerifyProgress& progress) {
  auto fd = platform::open_regular_read(path);
  if (!fd) return invalid_archive();
  return verify_archive(fd->get(), cancel, progress);
}

}  // namespace varnwick
