#include "engine/importing/transaction/journal_writer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/importing/transaction/journal_reader.h"
#include "tests/support/fault_injection.h"
#include "tests/support/temp_dir.h"

namespace varnwick {
namespace {

namespace fs = std::filesystem;
using platform::Op;
using testing::names_in;
using testing::read_file;
using testing::Aim;
using testing::ScopedFaults;
using testing::TempDirTest;

const std::string kId = "1700000000000-42-0";
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');
const AppError kLimit("IMPORT_FAILED", "import.limit");

Journal sample_journal() {
  Journal journal;
  journal.id = kId;
  journal.created_ms = 1700000000000;
  journal.root = "/games/wow/_retail_";
  journal.archive_hash = kHashA;
  journal.status = std::string(journal_status::preparing);
  journal.records = {
      Record{"WTF/Config.wtf", kHashA, kHashB, 10, 7},
      Record{"WTF/Account/NEW/x.lua", std::nullopt, kHashB, 3, std::nullopt},
  };
  journal.directories = {"WTF/Account/NEW"};
  return journal;
}

class WriteJournalTest : public TempDirTest {
 protected:
  WriteJournalTest() { testing::make_dirs(folder()); }
  std::string folder() const { return dir / kId; }
  std::string stored() const { return read_file(folder() + "/journal.json"); }
};

TEST(JournalText, IsCompactWithEveryKeyInOrder) {
  Journal journal = sample_journal();
  journal.records.resize(1);
  journal.directories.clear();
  journal.kind = JournalKind::restore;
  EXPECT_EQ(journal_text(journal).value(),
            R"({"version":1,"id":"1700000000000-42-0","createdMs":1700000000000,"root":"/games/wow/_retail_",)"
            R"("archiveHash":")" + kHashA + R"(","status":"preparing","records":[{"path":"WTF/Config.wtf",)"
            R"("before":")" + kHashA + R"(","after":")" + kHashB + R"(","size":10,"originalSize":7}],)"
            R"("directories":[],"kind":"restore","backupDeleted":false,"backupPurged":false,"recoveredMs":null})");
}

TEST(JournalText, EscapesWhatJsonMustAndKeepsTheRest) {
  Journal journal = sample_journal();
  journal.root = "/games/\"quoted\" back\\slash\ttab\nline\x01\x1f\x7f/W\xC3\xB6rld \xE2\x80\xA8";
  auto text = journal_text(journal);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("root":"/games/\"quoted\" back\\slash\ttab\nline\u0001\u001f)"), std::string::npos);
  auto read = parse_journal(*text, kId);
  ASSERT_TRUE(read) << read.error().diagnostic();
  EXPECT_EQ(read->root, journal.root);
}

TEST(JournalText, TextThatIsNotUtf8CannotBeWritten) {
  Journal journal = sample_journal();
  journal.root = "/games/\xFF/_retail_";
  EXPECT_EQ(journal_text(journal).error(), AppError("IMPORT_FAILED", "import.io"));
  journal = sample_journal();
  journal.records[1].path = "WTF/\xC0\xAF.lua";
  EXPECT_EQ(journal_text(journal).error(), AppError("IMPORT_FAILED", "import.io"));
}

TEST_F(WriteJournalTest, ReadsBackEqualThroughEveryState) {
  Journal journal = sample_journal();
  ASSERT_TRUE(write_journal(folder(), journal));
  EXPECT_EQ(load_journal(folder()).value(), journal);
  for (std::string_view status : {journal_status::ready, journal_status::committing, journal_status::rolled_back}) {
    journal.status = std::string(status);
    if (status == journal_status::rolled_back) journal.recovered_ms = 1700000000999;
    ASSERT_TRUE(write_journal(folder(), journal)) << status;
    EXPECT_EQ(load_journal(folder()).value(), journal) << status;
  }
  journal.backup_deleted = journal.backup_purged = true;
  ASSERT_TRUE(write_journal(folder(), journal));
  EXPECT_EQ(load_journal(folder()).value(), journal);
  // Nothing but the journal is left, and it is private to the user.
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{"journal.json"});
  EXPECT_EQ(static_cast<unsigned>(fs::status(folder() + "/journal.json").permissions()), 0600u);
}

TEST_F(WriteJournalTest, JournalThatLoadJournalWouldRefuseIsNotWritten) {
  ASSERT_TRUE(write_journal(folder(), sample_journal()));
  const std::string before = stored();
  struct Case {
    const char* what;
    std::function<void(Journal&)> change;
    AppError expected;
  };
  const AppError invalid("IMPORT_FAILED", "import.recoveryInvalid");
  const Case cases[] = {
      {"id not the folder's name", [](Journal& j) { j.id = "1-2-3"; }, invalid},
      {"relative root", [](Journal& j) { j.root = "games/wow"; }, invalid},
      {"unknown status", [](Journal& j) { j.status = "done"; }, invalid},
      {"record path with ..", [](Journal& j) { j.records[0].path = "WTF/../x"; },
       AppError("INVALID_ARCHIVE", "export.invalidArchive")},
      {"two spellings of one file", [](Journal& j) { j.records[1].path = "WTF/CONFIG.WTF"; }, invalid},
  };
  for (const Case& c : cases) {
    Journal journal = sample_journal();
    c.change(journal);
    EXPECT_EQ(write_journal(folder(), journal).error(), c.expected) << c.what;
    EXPECT_EQ(stored(), before) << c.what;
    EXPECT_EQ(names_in(folder()), std::vector<std::string>{"journal.json"}) << c.what;
  }
}

TEST_F(WriteJournalTest, TextOver32MiBIsRefused) {
  Journal journal = sample_journal();
  journal.records.clear();
  journal.directories.clear();
  const std::uint64_t base = journal_text(journal)->size();
  journal.root += "/" + std::string(kJournalMaxBytes - base, 'r');  // one byte over
  ASSERT_EQ(journal_text(journal)->size(), kJournalMaxBytes + 1);
  EXPECT_EQ(write_journal(folder(), journal).error(), kLimit);
  EXPECT_TRUE(names_in(folder()).empty());
}

// A journal that fits as "preparing" but not as "rolled_back" with a recovery time could be
// started and never finished: it is refused at its first write, and only there.
TEST_F(WriteJournalTest, FirstWriteNeedsRoomForTheLargestForm) {
  Journal journal = sample_journal();
  journal.records.clear();
  journal.directories.clear();
  const std::uint64_t growth = *largest_journal_size(journal) - journal_text(journal)->size();
  EXPECT_EQ(growth, std::string("rolled_back").size() - std::string("preparing").size() +
                        std::string("8640000000000000").size() - std::string("null").size());

  Journal roomy = journal;
  roomy.root += "/" + std::string(kJournalMaxBytes - growth - journal_text(journal)->size() - 1, 'r');
  ASSERT_EQ(*largest_journal_size(roomy), kJournalMaxBytes);
  ASSERT_TRUE(write_journal(folder(), roomy));
  roomy.status = std::string(journal_status::rolled_back);
  roomy.recovered_ms = kJournalMaxTimeMs;
  EXPECT_EQ(journal_text(roomy)->size(), kJournalMaxBytes);

  fs::remove(folder() + "/journal.json");
  Journal tight = journal;
  tight.root += "/" + std::string(kJournalMaxBytes - growth - journal_text(journal)->size(), 'r');
  ASSERT_LE(journal_text(tight)->size(), kJournalMaxBytes);
  EXPECT_EQ(write_journal(folder(), tight).error(), kLimit);
  EXPECT_TRUE(names_in(folder()).empty());
}

TEST_F(WriteJournalTest, FolderMustBeAPlainFolder) {
  EXPECT_EQ(write_journal(dir / "missing", sample_journal()).error(),
            AppError("IMPORT_FAILED", "import.io").with_context("OS 2"));
  fs::create_directory_symlink(folder(), dir / "alias");
  EXPECT_EQ(write_journal(dir / "alias", sample_journal()).error(), AppError("IMPORT_FAILED", "import.unsafePath"));
  EXPECT_TRUE(names_in(folder()).empty());
}

TEST_F(WriteJournalTest, FailuresKeepTheOldJournalAndRemoveTheTemporary) {
  Journal journal = sample_journal();
  ASSERT_TRUE(write_journal(folder(), journal));
  const std::string before = stored();
  journal.status = std::string(journal_status::ready);
  const auto io = [](int err) { return AppError("IMPORT_FAILED", "import.io").with_context("OS " + std::to_string(err)); };
  const struct {
    Op op;
    int err;
    AppError expected;
  } cases[] = {
      {Op::create_new_at, EACCES, io(EACCES)},
      {Op::write, ENOSPC, AppError("IMPORT_FAILED", "import.noSpace")},
      {Op::write, EDQUOT, AppError("IMPORT_FAILED", "import.noSpace")},
      {Op::fsync, EIO, io(EIO)},
      {Op::rename_at, EIO, io(EIO)},
      {Op::random, EIO, io(EIO)},
  };
  for (const auto& c : cases) {
    ScopedFaults hooks;
  hooks->skip_sleeps();
    hooks->fail_nth(c.op, 1, c.err);
    EXPECT_EQ(write_journal(folder(), journal).error(), c.expected) << platform::op_name(c.op);
    EXPECT_EQ(stored(), before) << platform::op_name(c.op);
    EXPECT_EQ(names_in(folder()), std::vector<std::string>{"journal.json"}) << platform::op_name(c.op);
  }
  // Another process holding the journal open is waited for.
  ScopedFaults hooks;
  hooks->skip_sleeps();
  hooks->fail_nth(Op::rename_at, 1, EBUSY);
  ASSERT_TRUE(write_journal(folder(), journal));
  EXPECT_EQ(hooks->sleeps().size(), 1u);
  EXPECT_EQ(load_journal(folder())->status, "ready");
}

TEST_F(WriteJournalTest, RenameIsFlushedBeforeItReturns) {
  std::vector<std::string> order;
  ScopedFaults hooks;
  hooks->skip_sleeps();
  hooks->before(Aim::call(Op::fsync), 1, [&] { order.push_back("fsync file"); })
      .before(Aim::call(Op::rename_at, "journal.json"), 1, [&] { order.push_back("rename to journal.json"); })
      .before(Aim::call(Op::flush_directory), 1, [&] { order.push_back("flush folder"); });
  ASSERT_TRUE(write_journal(folder(), sample_journal()));
  EXPECT_EQ(order, (std::vector<std::string>{"fsync file", "rename to journal.json", "flush folder"}));
  EXPECT_EQ(hooks->calls(Op::rename_at), 1);
  EXPECT_EQ(hooks->calls(Op::flush_directory), 1);
}

}  // namespace
}  // namespace varnwick
