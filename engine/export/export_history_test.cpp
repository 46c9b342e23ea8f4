/*
 * Checks the export history on disk, from the exact bytes and name of a written record to what a
 * reader makes of damaged, foreign or excess entries. The fixture names a data directory inside a
 * temporary one but does not create it, so each test decides what exists before the first call.
 * Records come either from write_export_record or, through record_text and put, as hand-made files
 * the writer would not produce. Injected faults then show that a failed listing fails the whole
 * read and that a failed write leaves the folder as it was.
 */
#include "engine/export/export_history.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fault_injection.h"
#include "tests/support/temp_dir.h"

namespace varnwick {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::names_in;
using testing::TempDir;
using testing::write_file;

const AppError kStorage("STORAGE_UNAVAILABLE", "errors.storage");
// Passes the reader's hash test, which wants exactly 64 hex digits.
const std::string kHash = std::string(64, 'a');

// The original size has no field in a record, so 999 must not turn up in the written JSON. The
// creation time is a parameter because it leads the record's name and so decides its place in the
// listing.
WrittenArchive archive(std::uint64_t created_ms, std::string path = "/out/a.varnwick") {
  return WrittenArchive{.path = std::move(path),
                        .manifest_hash = kHash,
                        .original_bytes = 999,
                        .archive_bytes = 4096,
                        .file_count = 3,
                        .created_ms = created_ms};
}

// Keeps the order of the history, so callers can check the sorting as well as the names.
std::vector<std::string> listed_names(const ExportHistory& history) {
  std::vector<std::string> names;
  for (const ExportHistoryEntry& entry : history.entries) names.push_back(entry.file_name);
  return names;
}

class ExportHistoryTest : public ::testing::Test {
 protected:
  std::string data() const { return dir / "data"; }
  std::string folder() const { return dir / "data/export-history"; }

  // A record file written by hand, as another program or an older version might leave it.
  void put(const std::string& name, const std::string& text) { write_file(folder() + "/" + name, text); }

  TempDir dir;
};

TEST_F(ExportHistoryTest, NoFolderIsAnEmptyHistoryAndReadingCreatesNothing) {
  auto history = read_export_history(data());
  ASSERT_TRUE(history) << history.error().code();
  EXPECT_THAT(history->entries, IsEmpty());
  EXPECT_EQ(history->unreadable, 0u);
  EXPECT_FALSE(std::filesystem::exists(data()));

  // The second case has a data directory without a history folder; reading must not add one.
  testing::make_dirs(data());
  ASSERT_TRUE(read_export_history(data()));
  EXPECT_THAT(names_in(data()), IsEmpty());
}

TEST_F(ExportHistoryTest, WrittenRecordHasItsNameAndCompactFormAndReadsBack) {
  // The byte 0xFF cannot occur in UTF-8. It is replaced by U+FFFD, the bytes EF BF BD, before the
  // record is returned, which is why the record read back can equal the returned one.
  auto written = write_export_record(data(), archive(1'700'000'000'123, "/out/caf\xff.varnwick"), ExportMode::selective);
  ASSERT_TRUE(written) << written.error().code();
  EXPECT_EQ(written->destination, "/out/caf\xEF\xBF\xBD.varnwick");

  std::vector<std::string> names = names_in(folder());
  ASSERT_EQ(names.size(), 1u);
  const std::string pid = std::to_string(getpid());
  // 20 digits of time, 10 of process id and 20 of sequence, with two hyphens and the five
  // characters of ".json", make 57.
  EXPECT_EQ(names[0].size(), 57u);
  // The sequence is matched as any 20 digits because its counter belongs to the process and other
  // tests may have advanced it.
  EXPECT_TRUE(std::regex_match(names[0], std::regex("00000001700000000123-0*" + pid + "-[0-9]{20}\\.json")))
      << names[0];
  // Comparing the whole text pins the order of the keys and the absence of spaces and of a final
  // newline.
  EXPECT_EQ(testing::read_file(folder() + "/" + names[0]),
            "{\"destination\":\"/out/caf\xEF\xBF\xBD.varnwick\",\"createdMs\":1700000000123,\"mode\":\"selective\","
            "\"manifestHash\":\"" + kHash + "\",\"archiveBytes\":4096,\"fileCount\":3}");

  auto history = read_export_history(data());
  ASSERT_TRUE(history);
  ASSERT_EQ(history->entries.size(), 1u);
  EXPECT_EQ(history->entries[0].file_name, names[0]);
  EXPECT_EQ(history->entries[0].record, *written);
  EXPECT_EQ(history->unreadable, 0u);
}

TEST_F(ExportHistoryTest, NewestFirstAndOneMillisecondOrderedBySequence) {
  // The times are written as 5, 7, 5, so neither the order of writing nor its reverse gives the
  // expected listing of 7, then the later 5, then the earlier 5.
  ASSERT_TRUE(write_export_record(data(), archive(5), ExportMode::full));
  ASSERT_TRUE(write_export_record(data(), archive(7), ExportMode::inventory));
  ASSERT_TRUE(write_export_record(data(), archive(5), ExportMode::selective));
  auto history = read_export_history(data());
  ASSERT_TRUE(history);
  ASSERT_EQ(history->entries.size(), 3u);
  EXPECT_EQ(history->entries[0].record.mode, ExportMode::inventory);
  // The same millisecond: the later write has the greater sequence number and comes first.
  EXPECT_EQ(history->entries[1].record.mode, ExportMode::selective);
  EXPECT_EQ(history->entries[2].record.mode, ExportMode::full);
  // The sequence starts after 20 digits, a hyphen, 10 digits and a hyphen, at offset 32.
  std::uint64_t first = std::stoull(history->entries[2].file_name.substr(32, 20));
  std::uint64_t second = std::stoull(history->entries[1].file_name.substr(32, 20));
  EXPECT_GT(second, first);
}

// The time is passed as text so that a case can hold numbers no std::uint64_t could carry, such as
// -1, 1.5 or 2^64. The extra text goes in just before the closing brace.
std::string record_text(const std::string& created, const std::string& mode, const std::string& hash,
                        const std::string& extra = "") {
  return "{\"destination\":\"/d.varnwick\",\"createdMs\":" + created + ",\"mode\":\"" + mode +
         "\",\"manifestHash\":\"" + hash + "\",\"archiveBytes\":1,\"fileCount\":2" + extra + "}";
}

TEST_F(ExportHistoryTest, BadRecordsAreCountedAndOnlyJsonEntriesAreLookedAt) {
  testing::make_dirs(folder());
  const std::string good = record_text("1", "full", kHash);
  struct Bad {
    const char* name;
    std::string text;
  };
  // Most rows spoil a valid record in one respect, so that one rule has to catch it. The time in
  // "too-late.json" is one millisecond over the limit, and "too-large.json" is padded to 65,537
  // bytes, one over the cap, with spaces that would otherwise be allowed.
  const Bad bad[] = {
      {"extra-key.json", record_text("1", "full", kHash, ",\"note\":1")},
      {"missing-key.json", "{\"destination\":\"/d\",\"createdMs\":1,\"mode\":\"full\",\"manifestHash\":\"" + kHash +
                               "\",\"archiveBytes\":1}"},
      {"repeated-key.json", record_text("1", "full", kHash, ",\"fileCount\":2")},
      {"mode.json", record_text("1", "Full", kHash)},
      {"short-hash.json", record_text("1", "full", std::string(63, 'a'))},
      {"not-hex.json", record_text("1", "full", std::string(63, 'a') + "g")},
      {"too-late.json", record_text("8640000000000001", "full", kHash)},
      {"negative.json", record_text("-1", "full", kHash)},
      {"fraction.json", record_text("1.5", "full", kHash)},
      {"beyond-64-bits.json", record_text("18446744073709551616", "full", kHash)},
      {"trailing.json", good + " x"},
      {"too-large.json", good + std::string(65'537 - good.size(), ' ')},
      {"array.json", "[" + good + "]"},
  };
  for (const Bad& b : bad) put(b.name, b.text);
  // Unreadable as files: a folder, a FIFO (never waited on) and a link to a good record.
  testing::make_dirs(folder() + "/x.json");
  // A plain blocking open of a FIFO for reading waits for a writer, and there is none here, so
  // such a reader would hang the test.
  testing::make_fifo(folder() + "/y.json");
  put("target.txt", good);
  // The target is a good record, so the link itself is the one reason to refuse the entry.
  testing::make_symlink(folder() + "/target.txt", folder() + "/z.json");
  // Listed: the last millisecond allowed, a hash in upper case, trailing white space, and the
  // cap exactly.
  put("edge.json", record_text("8640000000000000", "inventory", std::string(64, 'F')));
  put("spaced.json", good + " \n\t");
  put("at-cap.json", good + std::string(65'536 - good.size(), ' '));
  // Neither listed nor counted: no extension, another extension, one in upper case.
  testing::make_dirs(folder() + "/subfolder");
  // This file and the next two records hold good text, so looking into any of them would add an
  // entry to the listing.
  put(".export-record-abc123", good);
  put(".json", good);
  put("notes.txt", "x");
  put("upper.JSON", good);

  auto history = read_export_history(data());
  ASSERT_TRUE(history) << history.error().code();
  // The table has 13 rows; the folder, the FIFO and the link bring the count to 16.
  EXPECT_EQ(history->unreadable, std::size(bad) + 3);
  // The listing goes by descending name, not by the time inside the record: "edge.json" carries
  // the latest time yet comes second.
  EXPECT_THAT(listed_names(*history), ElementsAre("spaced.json", "edge.json", "at-cap.json"));
  EXPECT_EQ(history->entries[1].record.created_ms, kMaxExportRecordMs);
  EXPECT_EQ(history->entries[1].record.manifest_hash, std::string(64, 'F'));
}

TEST_F(ExportHistoryTest, AtMostOneHundredThousandEntries) {
  testing::make_dirs(folder());
  // These files have no extension and are not parsed, but the limit counts every entry seen.
  // Together with "last.json" they make 100,001.
  for (std::uint64_t i = 0; i < kMaxExportHistoryEntries; ++i) {
    int fd = ::open((folder() + "/n" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  put("last.json", record_text("1", "full", kHash));
  EXPECT_EQ(read_export_history(data()).error(), kStorage) << "100,001 entries";
  // With one file gone exactly 100,000 entries remain, which the limit still allows.
  ASSERT_EQ(::unlink((folder() + "/n0").c_str()), 0);
  auto history = read_export_history(data());
  ASSERT_TRUE(history);
  EXPECT_THAT(listed_names(*history), ElementsAre("last.json"));
}

TEST_F(ExportHistoryTest, HistoryThatIsNoPlainFolderFailsReadingAndWriting) {
  testing::make_dirs(data());
  testing::make_dirs(dir / "elsewhere");
  // A good record behind the link shows that the refusal comes from the link and not from an empty
  // or unreadable target.
  write_file(dir / "elsewhere/r.json", record_text("1", "full", kHash));
  testing::make_symlink(dir / "elsewhere", folder());
  EXPECT_EQ(read_export_history(data()).error(), kStorage);
  EXPECT_EQ(write_export_record(data(), archive(1), ExportMode::full).error(), kStorage);
  // Nothing was written through the link into the folder it points to.
  EXPECT_THAT(names_in(dir / "elsewhere"), ElementsAre("r.json"));

  // Removes the link and leaves its target, so that a regular file can take the name for the
  // second half.
  ASSERT_EQ(::unlink(folder().c_str()), 0);
  write_file(folder(), "a file");
  EXPECT_EQ(read_export_history(data()).error(), kStorage);
  EXPECT_EQ(write_export_record(data(), archive(1), ExportMode::full).error(), kStorage);
  EXPECT_EQ(testing::read_file(folder()), "a file");
}

TEST_F(ExportHistoryTest, ListingFailuresFailTheWholeRead) {
  ASSERT_TRUE(write_export_record(data(), archive(1), ExportMode::full));
  for (platform::Op op : {platform::Op::list_open, platform::Op::list_next}) {
    // Made anew in each round, so a fault set for one operation does not carry over to the next or
    // to the final read, which must succeed.
    testing::ScopedFaults faults;
    faults->fail_nth(op, 1, EIO);
    EXPECT_EQ(read_export_history(data()).error(), kStorage) << platform::op_name(op);
  }
  ASSERT_TRUE(read_export_history(data()));
}

TEST_F(ExportHistoryTest, FailedWriteLeavesNoRecordAndNoTemporaryFile) {
  // Creates both folders ahead of the loop, so the failing writes meet an existing history and
  // have a listing to be compared with.
  ASSERT_TRUE(write_export_record(data(), archive(1), ExportMode::full));
  const std::vector<std::string> before = names_in(folder());
  for (platform::Op op : {platform::Op::create_new_at, platform::Op::write, platform::Op::fsync,
                          platform::Op::rename_no_replace_at, platform::Op::flush_directory}) {
    testing::ScopedFaults faults;
    faults->fail_nth(op, 1, ENOSPC);
    EXPECT_EQ(write_export_record(data(), archive(2), ExportMode::full).error(), kStorage)
        << platform::op_name(op);
    // When the rename fails the temporary file has to be removed; when the flush after it fails,
    // the record already has its final name and that has to be taken back. Comparing the full
    // listing catches a leftover of either kind.
    EXPECT_EQ(names_in(folder()), before) << platform::op_name(op);
  }
}

TEST_F(ExportHistoryTest, FirstWriteMakesAndFlushesTheFolders) {
  testing::ScopedFaults faults;
  // Neither folder exists yet, so the first flush belongs to making them and comes before any
  // record is written.
  faults->fail_nth(platform::Op::flush_directory, 1, EIO);
  EXPECT_EQ(write_export_record(data(), archive(1), ExportMode::full).error(), kStorage)
      << "the new history folder must be flushed in the data directory";
  faults->reset_counts();
  // A failed first attempt does not block a later one, and the single name found afterwards shows
  // that the failure left no record behind.
  ASSERT_TRUE(write_export_record(data(), archive(1), ExportMode::full));
  EXPECT_EQ(names_in(folder()).size(), 1u);
}

}  // namespace
}  // namespace varnwick
