/*
 * Builds archives in memory, writes them to a temporary directory and reads them back through
 * descriptors or paths. Most cases parse the header first, then use its body offset and manifest
 * entries to decode single entries or to verify the body as a whole. Damage is made by changing
 * frames, manifest fields or raw bytes, and the expected error shows whether a failure carries the
 * path of an entry. Cancel flags, refusing sinks and injected system call faults cover the ways in
 * which a read ends early.
 */
#include "engine/archive/archive_reader.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "engine/archive/blake3_hash.h"
#include "engine/platform/os.h"
#include "tests/support/archive_builder.h"
#include "tests/support/fault_injection.h"
#include "tests/support/sample_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/expected_errors.h"

namespace varnwick {
namespace {

using testing::archive_of;
using testing::ArchiveFile;
using testing::ArchiveParts;

using testing::kInvalidArchive;
using testing::kCancelled;

// Three files: a small text, one that decodes in several 128 KiB chunks, and an empty one.
std::vector<ArchiveFile> sample_files() {
  // The order matters, because the tests pick these by index: 0 is the short text, 1 the big file
  // that needs several chunks, 2 the empty one. The pseudo-random tail keeps the big frame from
  // shrinking to almost nothing, so that cutting it in half still leaves plenty to decode.
  return {
      {"WTF/Config.wtf", "SET locale \"enUS\"\n"},
      {"WTF/Account/A/SavedVariables/Big.lua",
       testing::repetitive_text(600'000) + testing::pseudo_random_bytes(100'000, 3)},
      {"Interface/AddOns/X/empty.lua", "", std::nullopt},
  };
}

// Fixture that owns the temporary directory and turns archive bytes into an open descriptor. Tests
// that keep several archives at once must pass different names, since the default name would write
// over the earlier file.
class ArchiveReaderTest : public testing::TempDirTest {
 protected:
  // Writes `bytes` as an archive file and opens it.
  platform::UniqueFd open_archive(const std::string& bytes, const std::string& name = "a.varnwick") {
    // Kept beyond this call so that a test can open the same file again by its path.
    path_ = dir / name;
    testing::write_file(path_, bytes);
    auto fd = platform::open_regular_read(path_);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed open is recorded
    // here and the caller gets an empty descriptor.
    EXPECT_TRUE(fd.has_value());
    return fd ? std::move(*fd) : platform::UniqueFd();
  }

  // Path of the archive that open_archive wrote last; a second call replaces it.
  std::string path_;
};

// What one read delivered. The bytes come from the sink and the chunk sizes from the progress
// callback, so comparing the two shows whether both callbacks tell the same story.
struct Collected {
  std::string bytes;
  std::vector<std::uint64_t> chunks;
};

// Reads one entry and appends to `out`, which is not cleared first. After a failure `out` still
// holds what arrived before it, and several tests look at exactly that. Only the body offset of
// `archive` is used, so a test can pass an entry that its manifest does not contain.
Result<void> read_into(int fd, const OpenedArchive& archive, const Entry& entry, Collected& out,
                       const CancelFlag& cancel = CancelFlag()) {
  return read_archive_entry(
      fd, archive.body_offset, entry, cancel,
      [&](std::string_view chunk) {
        out.bytes += chunk;
        return true;
      },
      [&](std::uint64_t n) { out.chunks.push_back(n); });
}

TEST_F(ArchiveReaderTest, OneDescriptorServesHeaderVerificationAndEntries) {
  ArchiveParts parts = archive_of(sample_files());
  platform::UniqueFd fd = open_archive(parts.bytes());
  auto opened = read_archive_header(fd.get());
  ASSERT_TRUE(opened.has_value());
  const std::string manifest = parts.manifest_text();
  // A fixed header of 48 bytes comes first, then the manifest, then the body; a manifest of 500
  // bytes would put the body at 548.
  EXPECT_EQ(opened->body_offset, 48 + manifest.size());
  EXPECT_EQ(opened->manifest_hash, blake3_hex(manifest));
  EXPECT_EQ(opened->manifest, parts.manifest);

  // Runs on a descriptor that has already been read from, so verification may not assume that the
  // file position is still at the start.
  auto verified = verify_archive(fd.get(), CancelFlag(), {});
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ(*verified, parts.manifest);

  // Entries in any order, each decoded in chunks of at most 128 KiB.
  const auto files = sample_files();
  // Goes from the last entry back to the first and then reads the big one twice, so a read that
  // depended on the one before it would show up.
  for (std::size_t i : {2u, 0u, 1u, 1u}) {
    Collected got;
    ASSERT_TRUE(read_into(fd.get(), *opened, opened->manifest.entries[i], got).has_value()) << i;
    // Compared inside EXPECT_TRUE so that a mismatch does not print the whole content of the big
    // file.
    EXPECT_TRUE(got.bytes == files[i].content) << i;
    std::uint64_t sum = 0;
    for (std::uint64_t n : got.chunks) {
      // An empty chunk is not reported, so the empty file must end with no chunks and a sum of 0.
      EXPECT_GT(n, 0u);
      EXPECT_LE(n, kZstdDecoderChunk);
      sum += n;
    }
    EXPECT_EQ(sum, files[i].content.size());
  }
}

// The layout is read without decoding the manifest: a manifest that the rules refuse still
// has one, a damaged header or manifest digest does not.
TEST_F(ArchiveReaderTest, LayoutTellsWhereThePartsLieWithoutDecodingTheManifest) {
  ArchiveParts parts = archive_of(sample_files());
  const std::string manifest = parts.manifest_text();
  const std::string bytes = parts.bytes();
  platform::UniqueFd fd = open_archive(bytes);
  auto layout = read_archive_layout(fd.get());
  ASSERT_TRUE(layout.has_value());
  EXPECT_EQ(layout->body_offset, 48 + manifest.size());
  // The body has no length field of its own to compare with here: it is whatever the file holds
  // after the header and the manifest.
  EXPECT_EQ(layout->body_length, bytes.size() - 48 - manifest.size());
  EXPECT_EQ(layout->manifest_hash, blake3_hex(manifest));

  // Cut short by one byte: the manifest rules refuse it, the layout says how long the body is.
  platform::UniqueFd cut = open_archive(bytes.substr(0, bytes.size() - 1), "cut.varnwick");
  // The manifest still describes the full body, so one missing byte at the end is enough for the
  // header read to refuse the file.
  EXPECT_EQ(read_archive_header(cut.get()).error(), kInvalidArchive);
  auto shorter = read_archive_layout(cut.get());
  ASSERT_TRUE(shorter.has_value());
  EXPECT_EQ(shorter->body_length, layout->body_length - 1);
  EXPECT_EQ(shorter->manifest_hash, layout->manifest_hash);

  std::string damaged = bytes;
  // Flips one bit in the middle of the manifest. Its length stays the same, so the digest is what
  // gives the damage away.
  damaged[48 + manifest.size() / 2] ^= 0x20;
  platform::UniqueFd bad = open_archive(damaged, "bad.varnwick");
  EXPECT_EQ(read_archive_layout(bad.get()).error(), kInvalidArchive);
  // 40 bytes are fewer than the 48 of the fixed header, so there is no complete header to read.
  platform::UniqueFd header_only = open_archive(bytes.substr(0, 40), "short.varnwick");
  EXPECT_EQ(read_archive_layout(header_only.get()).error(), kInvalidArchive);
}

TEST_F(ArchiveReaderTest, PathFormsOpenOnlyRegularFiles) {
  const std::string good = archive_of(sample_files()).bytes();
  testing::write_file(dir / "good.varnwick", good);
  // The link leads to an intact archive, so a refusal can only be about the link itself and not
  // about what it points to.
  testing::make_symlink(dir / "good.varnwick", dir / "link.varnwick");
  // A plain blocking open of a FIFO for reading waits for a writer. None exists here, so such an
  // open would hang the test instead of failing it.
  testing::make_fifo(dir / "fifo.varnwick");
  testing::make_dirs(dir / "folder.varnwick");
  // A socket file: opening it fails at once rather than connecting.
  const std::string socket_path = dir / "socket.varnwick";
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, so that at least one zero byte of the cleared `sun_path` stays behind the
  // copied name and ends it.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  // Binding is what creates the socket file in the directory; nothing needs to listen on it.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  EXPECT_TRUE(read_archive_header(dir / "good.varnwick").has_value());
  EXPECT_TRUE(verify_archive(dir / "good.varnwick", CancelFlag(), {}).has_value());
  for (std::string name :
       {"link.varnwick", "fifo.varnwick", "folder.varnwick", "socket.varnwick", "missing.varnwick"}) {
    EXPECT_EQ(read_archive_header(dir / name).error(), kInvalidArchive) << name;
    EXPECT_EQ(verify_archive(dir / name, CancelFlag(), {}).error(), kInvalidArchive) << name;
  }
  // A device opens without trouble and delivers zeros without end, so it has to be refused for its
  // file type.
  EXPECT_EQ(verify_archive(std::string("/dev/zero"), CancelFlag(), {}).error(), kInvalidArchive);
  ::close(sock);
}

TEST_F(ArchiveReaderTest, ADecodingBombStopsAtTheFirstChunkPastItsSize) {
  ArchiveParts parts = archive_of({{"WTF/bomb.lua", std::string(4u << 20, 'x')}});
  // The frame holds 4 MiB but the manifest now claims 131,072 + 10 = 131,082 bytes. The first
  // chunk of 131,072 fits the claim; the second would go past it and must not reach the sink.
  parts.manifest.entries[0].size = kZstdDecoderChunk + 10;
  platform::UniqueFd fd = open_archive(parts.bytes());
  auto opened = read_archive_header(fd.get());
  // The header read succeeds because it does not decode frames, so the false size is noticed only
  // while the entry is read.
  ASSERT_TRUE(opened.has_value());
  Collected got;
  auto result = read_into(fd.get(), *opened, opened->manifest.entries[0], got);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kInvalidArchive);  // no context: it fails inside the frame
  // Exactly one full chunk was handed out: the 10 further bytes that the claim would allow are not
  // delivered either.
  EXPECT_EQ(got.bytes.size(), kZstdDecoderChunk);
  EXPECT_EQ(got.chunks, std::vector<std::uint64_t>{kZstdDecoderChunk});
}

TEST_F(ArchiveReaderTest, SinkRefusalIsAnImportIoError) {
  ArchiveParts parts = archive_of(sample_files());
  platform::UniqueFd fd = open_archive(parts.bytes());
  auto opened = read_archive_header(fd.get());
  ASSERT_TRUE(opened.has_value());
  // `calls` counts the chunks offered to the sink, `told` those reported as progress. The sink
  // takes the first and refuses the second, which needs an entry of more than one chunk.
  int calls = 0;
  int told = 0;
  auto result = read_archive_entry(
      fd.get(), opened->body_offset, opened->manifest.entries[1], CancelFlag(),
      [&](std::string_view) { return ++calls > 1 ? false : true; }, [&](std::uint64_t) { ++told; });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), AppError("IMPORT_IO", "import.io"));
  // Two calls and no more: after a refusal the sink is not called again, although the entry has
  // chunks left.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(told, 1);  // the refused chunk is not reported
}

TEST_F(ArchiveReaderTest, CancellationIsSeenBeforeEachChunkAndAfterTheLastEntry) {
  ArchiveParts parts = archive_of(sample_files());
  platform::UniqueFd fd = open_archive(parts.bytes());
  auto opened = read_archive_header(fd.get());
  ASSERT_TRUE(opened.has_value());

  CancelFlag before;
  // Set before the read starts, so the flag has to be looked at before the first chunk is handed
  // out.
  before.cancel();
  Collected untouched;
  EXPECT_EQ(read_into(fd.get(), *opened, opened->manifest.entries[1], untouched, before).error(), kCancelled);
  EXPECT_TRUE(untouched.bytes.empty());
  EXPECT_EQ(verify_archive(fd.get(), before, {}).error(), kCancelled);

  // Cancelled while the first chunk is reported: the second chunk is never handed out.
  CancelFlag during;
  Collected got;
  auto result = read_archive_entry(
      fd.get(), opened->body_offset, opened->manifest.entries[1], during,
      [&](std::string_view chunk) {
        got.bytes += chunk;
        return true;
      },
      [&](std::uint64_t n) {
        got.chunks.push_back(n);
        // The cancel comes from inside the progress callback, after the sink has taken the chunk,
        // so the next look at the flag is the one before chunk two.
        during.cancel();
      });
  EXPECT_EQ(result.error(), kCancelled);
  EXPECT_EQ(got.chunks.size(), 1u);

  // Without entries the flag is tested once, after the header.
  platform::UniqueFd empty = open_archive(archive_of({}, ExportMode::inventory).bytes(), "empty.varnwick");
  EXPECT_EQ(verify_archive(empty.get(), before, {}).error(), kCancelled);
}

TEST_F(ArchiveReaderTest, VerificationReportsRunningAndFinalTotals) {
  ArchiveParts parts = archive_of(sample_files());
  platform::UniqueFd fd = open_archive(parts.bytes());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  ASSERT_TRUE(verify_archive(fd.get(), CancelFlag(), [&](std::uint64_t done, std::uint64_t total) {
                reports.emplace_back(done, total);
              }).has_value());
  // The total counts decoded bytes, not the compressed ones in the file, so it is computed from
  // the file contents.
  std::uint64_t total = 0;
  for (const ArchiveFile& f : sample_files()) total += f.content.size();
  ASSERT_GE(reports.size(), 3u);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    // The total is known from the first report on and stays fixed; only the first number moves,
    // and it may repeat but not fall.
    EXPECT_EQ(reports[i].second, total);
    if (i > 0) {
      EXPECT_GE(reports[i].first, reports[i - 1].first);
    }
  }
  EXPECT_EQ(reports.back(), std::make_pair(total, total));
  EXPECT_EQ(reports[reports.size() - 2], std::make_pair(total, total));  // the last chunk, then once more

  platform::UniqueFd empty = open_archive(archive_of({}, ExportMode::inventory).bytes(), "empty.varnwick");
  reports.clear();
  ASSERT_TRUE(verify_archive(empty.get(), CancelFlag(), [&](std::uint64_t done, std::uint64_t total) {
                reports.emplace_back(done, total);
              }).has_value());
  // With no entries there are no chunks to report, yet the closing report still comes, so a caller
  // sees an end even for an empty archive.
  EXPECT_EQ(reports, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}}));
}

TEST_F(ArchiveReaderTest, OneReaderGoesOnCleanlyAfterAFailedEntry) {
  std::vector<ArchiveFile> files = sample_files();
  ArchiveParts parts = archive_of(files);
  // The big entry's frame cut in half, the rest of the archive laid out around it.
  parts.frames[1].resize(parts.frames[1].size() / 2);
  // Offsets and compressed sizes must follow the shortened frame. Without this the manifest would
  // no longer fit the body, and the header read would fail before any frame was decoded.
  parts.relay();
  platform::UniqueFd fd = open_archive(parts.bytes());
  auto opened = read_archive_header(fd.get());
  ASSERT_TRUE(opened.has_value());
  // One reader object is used for every read below, so state left in its decoder or buffer would
  // reach the next entry.
  auto reader = ArchiveEntryReader::create();
  ASSERT_TRUE(reader.has_value());
  std::string got;
  const ByteSink sink = [&](std::string_view chunk) {
    got += chunk;
    return true;
  };
  // The frame ends before its data does. The failure lies inside the frame, so the error carries
  // no entry path.
  EXPECT_EQ(reader->read(fd.get(), opened->body_offset, opened->manifest.entries[1], CancelFlag(), sink, {}).error(),
            kInvalidArchive);
  // Entry 2 lies behind the damaged frame and entry 0 before it, so the reader has to move in both
  // directions after the failure.
  for (std::size_t i : {0u, 2u, 0u}) {
    // The failed read and each good one leave their bytes in `got`, and the sink only appends.
    got.clear();
    ASSERT_TRUE(reader->read(fd.get(), opened->body_offset, opened->manifest.entries[i], CancelFlag(), sink, {})
                    .has_value())
        << i;
    EXPECT_EQ(got, files[i].content) << i;
  }
}

// The reader a thread keeps for single entries: a read that failed halfway, of one archive,
// leaves nothing behind for the next read, of another archive; a sink that reads an entry
// itself is served by another reader.
TEST_F(ArchiveReaderTest, TheReaderKeptForSingleEntriesStartsCleanEachTime) {
  std::vector<ArchiveFile> files = sample_files();
  ArchiveParts cut = archive_of(files);
  cut.frames[1].resize(cut.frames[1].size() / 2);
  cut.relay();
  platform::UniqueFd broken = open_archive(cut.bytes(), "cut.varnwick");
  auto opened_broken = read_archive_header(broken.get());
  ASSERT_TRUE(opened_broken.has_value());
  Collected half;
  EXPECT_EQ(read_into(broken.get(), *opened_broken, opened_broken->manifest.entries[1], half).error(), kInvalidArchive);
  // Shows that the failure came in the middle of decoding, which is the state that must not leak
  // into the next read.
  EXPECT_FALSE(half.bytes.empty());
  // Closes the first archive before the next is opened. POSIX gives out the lowest free descriptor
  // number, so the new file may get the same number, and bytes remembered by number alone would be
  // the wrong ones.
  broken = platform::UniqueFd();

  platform::UniqueFd fd = open_archive(archive_of(files).bytes());
  auto opened = read_archive_header(fd.get());
  ASSERT_TRUE(opened.has_value());
  // Starts with the entry that has just failed in the other archive, now with its whole frame.
  for (std::size_t i : {1u, 0u, 2u}) {
    Collected got;
    ASSERT_TRUE(read_into(fd.get(), *opened, opened->manifest.entries[i], got).has_value()) << i;
    EXPECT_TRUE(got.bytes == files[i].content) << i;
  }

  std::string outer;
  Collected inner;
  bool nested_read = false;
  // A sink that starts a second read while the outer one is still inside its callback. If both
  // shared one decoder, the inner read would destroy the state of the outer.
  const ByteSink nesting = [&](std::string_view chunk) {
    if (!nested_read) {
      // Set before the inner read so that it happens once, during the first chunk. The outer entry
      // has more chunks to come, which must decode correctly afterwards.
      nested_read = true;
      // Returning false refuses the chunk, so a failed inner read also makes the outer read fail.
      if (!read_into(fd.get(), *opened, opened->manifest.entries[0], inner)) return false;
    }
    outer += chunk;
    return true;
  };
  ASSERT_TRUE(read_archive_entry(fd.get(), opened->body_offset, opened->manifest.entries[1], CancelFlag(), nesting, {})
                  .has_value());
  EXPECT_TRUE(outer == files[1].content);
  EXPECT_EQ(inner.bytes, files[0].content);
}

// Verification reads the body front to back: many small frames cost one read of the input
// buffer together, and each is still checked on its own, a late one included.
TEST_F(ArchiveReaderTest, VerificationReadsRunsOfSmallFramesTogether) {
  std::vector<ArchiveFile> files;
  for (int i = 0; i < 200; ++i) {
    // Starting at 1000 gives each name four digits, so the text order of the paths is the same as
    // their index order.
    files.push_back({"WTF/Account/A/SavedVariables/F" + std::to_string(1000 + i) + ".lua",
                     "value = " + std::to_string(i) + "\n"});
  }
  ArchiveParts parts = archive_of(files);
  {
    platform::UniqueFd fd = open_archive(parts.bytes());
    // Installed after the archive was written and opened, so the count below covers the reads of
    // verification alone.
    testing::ScopedFaults faults;
    auto verified = verify_archive(fd.get(), CancelFlag(), {});
    ASSERT_TRUE(verified.has_value()) << verified.error().diagnostic();
    EXPECT_EQ(faults->calls(platform::Op::read), 3);  // the header, the manifest, the whole body
  }
  // A frame near the end that decodes to other bytes than its entry's is caught as before.
  parts.frames[198] = testing::archive_frame("value = 999\n");
  parts.relay();
  platform::UniqueFd fd = open_archive(parts.bytes(), "b.varnwick");
  // The frame decodes without trouble but to the wrong content, so the error names the entry.
  EXPECT_EQ(verify_archive(fd.get(), CancelFlag(), {}).error(), kInvalidArchive.with_context(files[198].path));
}

// Files of every size around the input buffer, for verification by several readers.
std::vector<ArchiveFile> many_files() {
  std::vector<ArchiveFile> files;
  for (int i = 0; i < 30; ++i) {
    // Multiples of 5 get 150,000 to 175,000 bytes, more than one chunk each. Of the others,
    // multiples of 3 are empty and the rest get 40 * i + 1 bytes: i = 1 gives 41, i = 3 gives 0, i
    // = 10 gives 160,000.
    const std::size_t size = i % 5 == 0 ? 150'000 + 1'000 * i : i % 3 == 0 ? 0 : 40 * i + 1;
    // A different seed for each file, so that mixing up two entries cannot go unnoticed.
    files.push_back({"Interface/AddOns/P/F" + std::to_string(100 + i) + ".lua",
                     testing::pseudo_random_bytes(size, static_cast<std::uint64_t>(i) + 11)});
  }
  return files;
}

// However many readers share the body, the answer is the one of a single reader going front to
// back: every entry checked, the earliest damaged entry named, a cancel seen, and reports that
// only grow and end with the total twice.
TEST_F(ArchiveReaderTest, SeveralReadersAnswerAsOneReaderFrontToBack) {
  const std::vector<ArchiveFile> files = many_files();
  std::uint64_t total = 0;
  for (const ArchiveFile& file : files) total += file.content.size();
  ArchiveParts intact = archive_of(files);
  ArchiveParts damaged_late = intact;
  damaged_late.frames[28] = testing::archive_frame("other bytes");
  damaged_late.relay();
  // Copied from the archive that is already damaged at entry 28, so this one has bad frames at
  // both 10 and 28.
  ArchiveParts damaged_twice = damaged_late;
  damaged_twice.frames[10] = testing::archive_frame("other bytes again");
  damaged_twice.relay();
  platform::UniqueFd good = open_archive(intact.bytes(), "good.varnwick");
  platform::UniqueFd late = open_archive(damaged_late.bytes(), "late.varnwick");
  platform::UniqueFd twice = open_archive(damaged_twice.bytes(), "twice.varnwick");
  auto opened_good = read_archive_header(good.get());
  auto opened_late = read_archive_header(late.get());
  auto opened_twice = read_archive_header(twice.get());
  ASSERT_TRUE(opened_good && opened_late && opened_twice);

  // A count of 1 is the plain front-to-back case, and 64 is more than the 30 entries there are to
  // share out.
  for (unsigned readers : {1u, 2u, 3u, 4u, 7u, 64u}) {
    SCOPED_TRACE(readers);
    // The callback appends to this vector without a lock, so the test relies on reports not
    // overlapping, however many readers run.
    std::vector<std::uint64_t> reports;
    auto verified = verify_archive_entries(good.get(), *opened_good, CancelFlag(),
                                           [&](std::uint64_t done, std::uint64_t all) {
                                             EXPECT_EQ(all, total);
                                             reports.push_back(done);
                                           },
                                           readers);
    ASSERT_TRUE(verified.has_value()) << verified.error().diagnostic();
    ASSERT_GE(reports.size(), 2u);
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    EXPECT_EQ(reports[reports.size() - 2], total);
    EXPECT_EQ(reports.back(), total);

    EXPECT_EQ(verify_archive_entries(late.get(), *opened_late, CancelFlag(), {}, readers).error(),
              kInvalidArchive.with_context(files[28].path));
    // With several readers, entry 28 may be found bad before entry 10 has been checked. The answer
    // must still name entry 10, so the first failure found cannot simply be returned.
    EXPECT_EQ(verify_archive_entries(twice.get(), *opened_twice, CancelFlag(), {}, readers).error(),
              kInvalidArchive.with_context(files[10].path));

    CancelFlag cancel;
    int seen = 0;
    EXPECT_EQ(verify_archive_entries(good.get(), *opened_good, cancel,
                                     [&](std::uint64_t, std::uint64_t) {
                                       // Cancels on the third report, while much of the body is
                                       // still to come: the six big files alone need two chunks
                                       // each.
                                       if (++seen == 3) cancel.cancel();
                                     },
                                     readers)
                  .error(),
              kCancelled);
  }
}

// A body of several MiB is shared among readers without being asked, and still every entry is
// checked.
TEST_F(ArchiveReaderTest, ALargeBodyIsVerifiedWhole) {
  std::vector<ArchiveFile> files;
  for (int i = 0; i < 12; ++i) {
    // 12 files of 450,000 bytes make 5,400,000 in all. Pseudo-random content hardly compresses, so
    // the body in the file stays about that large.
    files.push_back({"WTF/Account/A/SavedVariables/S" + std::to_string(10 + i) + ".lua",
                     testing::pseudo_random_bytes(450'000, static_cast<std::uint64_t>(i) + 100)});
  }
  ArchiveParts parts = archive_of(files);
  platform::UniqueFd fd = open_archive(parts.bytes());
  auto verified = verify_archive(fd.get(), CancelFlag(), {});
  ASSERT_TRUE(verified.has_value()) << verified.error().diagnostic();
  EXPECT_EQ(verified->entries.size(), files.size());
  // The last entry is the damaged one, so verification has to reach the very end of the body to
  // notice it.
  parts.frames[11] = testing::archive_frame("changed");
  parts.relay();
  platform::UniqueFd damaged = open_archive(parts.bytes(), "damaged.varnwick");
  EXPECT_EQ(verify_archive(damaged.get(), CancelFlag(), {}).error(), kInvalidArchive.with_context(files[11].path));
}

TEST_F(ArchiveReaderTest, EntriesThatNoManifestCouldHold) {
  ArchiveParts parts = archive_of(sample_files());
  platform::UniqueFd fd = open_archive(parts.bytes());
  auto opened = read_archive_header(fd.get());
  ASSERT_TRUE(opened.has_value());
  const Entry first = opened->manifest.entries[0];
  struct Case {
    const char* name;
    std::uint64_t body_offset;
    Entry entry;
    // Path expected in the error; nullopt means that the error must come without one.
    std::optional<std::string> context;
  };
  Entry overflow = first;
  // Added to the body offset this wraps around: the sum is the body offset minus 1, which looks
  // like a valid place in the file unless the overflow is checked.
  overflow.offset = ~0ull;
  Entry beyond = first;
  // 1 TiB, far behind the end of the file but small enough for the addition not to overflow.
  beyond.offset = 1ull << 40;
  Entry empty_frame = first;
  empty_frame.compressed_size = 0;
  Entry short_of_magic = first;
  // The zstd magic number is four bytes long, so the input ends before the frame can even be
  // recognised.
  short_of_magic.compressed_size = 2;
  // The last entry is used because nothing follows its frame; for an earlier one the 5 extra bytes
  // would be those of the next frame.
  Entry past_the_end = opened->manifest.entries[2];
  past_the_end.compressed_size += 5;  // the file ends after the frame: bytes claimed but not there
  const Case cases[] = {
      {"offset overflows", opened->body_offset, overflow, std::nullopt},
      {"offset beyond the file", opened->body_offset, beyond, std::nullopt},
      {"no frame bytes", opened->body_offset, empty_frame, std::nullopt},
      {"two bytes of the magic", opened->body_offset, short_of_magic, std::nullopt},
      {"frame claimed past the end of the file", opened->body_offset, past_the_end, past_the_end.path},
      {"wrong body offset", opened->body_offset - 1, first, first.path},
  };
  for (const Case& c : cases) {
    Collected got;
    // Keeps the real manifest and hash and changes only where the body is said to begin. One less
    // makes each read start one byte too early.
    OpenedArchive shifted{opened->manifest, c.body_offset, opened->manifest_hash};
    auto result = read_into(fd.get(), shifted, c.entry, got);
    ASSERT_FALSE(result.has_value()) << c.name;
    AppError expected = c.context ? kInvalidArchive.with_context(*c.context) : kInvalidArchive;
    EXPECT_EQ(result.error(), expected) << c.name;
  }
}

TEST_F(ArchiveReaderTest, FailedSystemCallsReadAsAnInvalidArchive) {
  ArchiveParts parts = archive_of(sample_files());
  platform::UniqueFd fd = open_archive(parts.bytes());
  // Fails the nth call of one operation. In a verification, read 1 is the header, read 2 the
  // manifest, and the reads from 3 on belong to the body.
  struct Case {
    const char* name;
    platform::Op op;
    int nth;
  };
  const Case cases[] = {
      {"header read", platform::Op::read, 1},
      {"manifest read", platform::Op::read, 2},
      {"first frame read", platform::Op::read, 3},
      {"a later frame read", platform::Op::read, 5},
      {"file metadata", platform::Op::fstat, 1},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so the count of calls starts again at one and the earlier fault is
    // gone.
    testing::ScopedFaults faults;
    faults->fail_nth(c.op, c.nth, EIO);
    // The same descriptor serves each case, so a failed verification must not keep the next from
    // starting at the header again.
    auto result = verify_archive(fd.get(), CancelFlag(), {});
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), kInvalidArchive) << c.name;
  }
  testing::ScopedFaults faults;
  // Needs the path form, since the other cases use a descriptor that is already open. The cause,
  // EACCES, does not show in the error.
  faults->fail_nth(platform::Op::open_read, 1, EACCES);
  EXPECT_EQ(verify_archive(path_, CancelFlag(), {}).error(), kInvalidArchive);
}

}  // namespace
}  // namespace varnwick
