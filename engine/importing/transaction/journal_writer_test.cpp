/*
 * Checks the journal writer against two independent references: the same journal built as a JSON
 * document, and the reader that must later accept the stored file. Starting from one valid sample
 * journal, helpers derive many altered ones, and the text tests compare bytes and predicted
 * lengths while the write tests go through a real temporary folder. There they look at the
 * returned error, the stored bytes and the names left behind. Injected system-call faults show
 * what a failed write leaves, and recorded calls show the flush order. The folder must be named
 * after the journal's id, so both come from one constant.
 */
#include "engine/importing/transaction/journal_writer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/strict_json.h"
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

// Serves as both the journal's id and the name of the folder it is written to. write_journal
// compares the two, so changing one alone turns the expected successes into refusals.
const std::string kOperationId = "1700000000000-42-0";
// Parentheses matter here: (64, 'a') is sixty-four letters, while braces would pick the
// initializer list and give a string of two characters.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');
const AppError kImportLimit("IMPORT_FAILED", "import.limit");
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// A journal that passes the writer's checks, so a test that changes one member knows what caused a
// refusal. Its two records cover both forms of the optional members: the first replaces a file of
// 7 bytes with one of 10, the second creates a file and has neither an old digest nor an old size.
Journal sample_journal() {
  Journal journal;
  journal.id = kOperationId;
  journal.created_ms = 1700000000000;
  journal.root = "/games/wow/_retail_";
  journal.archive_hash = kDigestA;
  journal.status = std::string(journal_status::preparing);
  journal.records = {
      Record{"WTF/Config.wtf", kDigestA, kDigestB, 10, 7},
      Record{"WTF/Account/NEW/x.lua", std::nullopt, kDigestB, 3, std::nullopt},
  };
  // Lies on the path of the second record. The case "a folder no record lies in" breaks just this
  // link.
  journal.directories = {"WTF/Account/NEW"};
  return journal;
}

// The journal as a document, written by the library: the text journal_text must match byte for
// byte.
Json optional_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }
// Tests presence, not value: a stored 0 becomes the number 0 and only an empty optional becomes
// null. The "recovered" case, with a recovery time of 0, depends on this difference.
Json optional_json(const std::optional<std::uint64_t>& value) { return value ? Json(*value) : Json(nullptr); }

// Gives no value when the journal holds text that is not UTF-8, which the comparison pairs with an
// error from journal_text. The keys are set in the order the writer emits them, because the
// results are compared byte for byte; a new journal member has to be added here at the same
// position.
std::optional<std::string> document_text(const Journal& journal) {
  Json records = Json::array();
  for (const Record& record : journal.records) {
    Json out = Json::object();
    out["path"] = record.path;
    out["before"] = optional_json(record.before);
    out["after"] = optional_json(record.after);
    out["size"] = record.size;
    out["originalSize"] = optional_json(record.original_size);
    records.push_back(std::move(out));
  }
  Json out = Json::object();
  out["version"] = journal.version;
  out["id"] = journal.id;
  out["createdMs"] = journal.created_ms;
  out["root"] = journal.root;
  out["archiveHash"] = journal.archive_hash;
  out["status"] = journal.status;
  out["records"] = std::move(records);
  out["directories"] = journal.directories;
  out["kind"] = journal_kind_text(journal.kind);
  out["backupDeleted"] = journal.backup_deleted;
  out["backupPurged"] = journal.backup_purged;
  out["recoveredMs"] = optional_json(journal.recovered_ms);
  return json::file_text(out);
}

// Journals of every shape the writer meets, the ones load_journal refuses among them.
std::vector<std::pair<std::string, Journal>> varied_journals() {
  std::vector<std::pair<std::string, Journal>> journals;
  // Runs the change on a fresh sample before returning, so cases never build on one another, and a
  // lambda may capture a local such as `many` by reference. The text is printed when a comparison
  // fails.
  auto add = [&journals](std::string what, const std::function<void(Journal&)>& change) {
    Journal journal = sample_journal();
    change(journal);
    journals.emplace_back(std::move(what), std::move(journal));
  };
  add("as sampled", [](Journal&) {});
  for (std::string_view status : {journal_status::preparing, journal_status::ready, journal_status::committing,
                                  journal_status::complete, journal_status::rolled_back}) {
    for (JournalKind kind : {JournalKind::import, JournalKind::restore}) {
      add("status " + std::string(status) + ", kind " + std::string(journal_kind_text(kind)),
          [status, kind](Journal& j) {
            j.status = std::string(status);
            j.kind = kind;
          });
    }
  }
  add("backup deleted", [](Journal& j) {
    j.status = std::string(journal_status::complete);
    j.backup_deleted = true;
  });
  // Its largest form is 2 bytes longer than its text: status and recovery time are already at
  // their longest, and each of the two flags grows by one byte from "true" to "false".
  add("backup deleted and purged", [](Journal& j) {
    j.status = std::string(journal_status::rolled_back);
    j.backup_deleted = j.backup_purged = true;
    j.recovered_ms = kJournalMaxTimeMs;
  });
  add("recovered", [](Journal& j) {
    j.status = std::string(journal_status::rolled_back);
    j.recovered_ms = 0;
  });
  add("no records, no folders", [](Journal& j) {
    j.records.clear();
    j.directories.clear();
  });
  add("a deleting record", [](Journal& j) { j.records.push_back(Record{"WTF/gone.lua", kDigestA, std::nullopt, 0, 5}); });
  // Well formed as JSON although it describes no change to a file. Whether such a record is
  // acceptable is left to the reader, whose verdict the writer has to share.
  add("a record with every member null", [](Journal& j) {
    j.records.push_back(Record{"WTF/odd.lua", std::nullopt, std::nullopt, 0, std::nullopt});
  });
  add("largest numbers", [](Journal& j) {
    j.created_ms = kJournalMaxTimeMs;
    j.records[0].size = kJournalMaxFileSize;
    j.records[0].original_size = kJournalMaxFileSize;
  });
  // Here the largest form is shorter than the actual text: the status gains 2 bytes, but the
  // recovery time drops from 20 digits to 16, so the length falls by 2. The calculation must
  // therefore subtract the present length before adding the largest, not assume growth.
  add("numbers past every limit", [](Journal& j) {
    j.version = std::numeric_limits<std::uint32_t>::max();
    j.created_ms = kMax64;
    j.records[0].size = kMax64;
    j.records[0].original_size = kMax64;
    j.recovered_ms = kMax64;
  });
  add("version 0", [](Journal& j) { j.version = 0; });
  add("non-ASCII everywhere", [](Journal& j) {
    j.root = "/home/J\xC3\xBCrgen/\xE3\x82\xB2\xE3\x83\xBC\xE3\x83\xA0/_retail_ \xF0\x9F\x8E\xAE";
    j.records[1].path = "WTF/Account/\xC3\x84\xC3\x96/\xE2\x80\xA8x\xEF\xBB\xBF.lua";
    j.directories = {"WTF/Account/\xC3\x84\xC3\x96"};
  });
  // The zero byte is appended as a string of its own, since one inside the literal would end the
  // text there. In literals like these, a hex escape takes in as many hex digits as follow, so the
  // character after it must not be one.
  add("control characters, quotes and backslashes in the root", [](Journal& j) {
    j.root = std::string("/g/\"q\" \\ \b\f\n\r\t\x01\x1f\x7f") + std::string(1, '\0') + "/r";
  });
  add("control characters, quotes and backslashes in a path", [](Journal& j) {
    j.records[1].path = "WTF/\x02tab\there\\\"x\".lua";
    j.directories = {"WTF/\x02tab"};
  });
  // The archive hash still has 64 characters, so a check of length alone would let it through. The
  // tab in the status takes two bytes once escaped, which the largest-form length has to count as
  // written, not as held in memory.
  add("control characters in the hashes and the status", [](Journal& j) {
    j.archive_hash = std::string(63, 'a') + "\n";
    j.records[0].before = "\x1f";
    j.status = "ready\t";
  });
  add("an id of another folder", [](Journal& j) { j.id = "1-2-\xC3\xA9"; });
  add("relative root", [](Journal& j) { j.root = "games/wow"; });
  add("unknown status", [](Journal& j) { j.status = "done"; });
  add("purged, not deleted", [](Journal& j) {
    j.status = std::string(journal_status::complete);
    j.backup_purged = true;
  });
  add("recovery time while preparing", [](Journal& j) { j.recovered_ms = 1; });
  // Differs from the first record's path only in letter case.
  add("two spellings of one file", [](Journal& j) { j.records[1].path = "WTF/CONFIG.WTF"; });
  add("a record inside another", [](Journal& j) { j.records[1].path = "WTF/Config.wtf/x.lua"; });
  add("a folder no record lies in", [](Journal& j) { j.directories = {"WTF/Account/OTHER"}; });
  add("a record path with ..", [](Journal& j) { j.records[0].path = "WTF/../x"; });
  add("a size without content", [](Journal& j) { j.records.push_back(Record{"WTF/y", kDigestA, std::nullopt, 3, 3}); });
  // Every third record creates a file and the others replace one: i = 0 has neither old digest nor
  // old size, while i = 1 has size 1 and old size 7. The paths spread over seven folders, A0 to
  // A6.
  std::vector<Record> many;
  for (int i = 0; i < 3000; ++i) {
    many.push_back(Record{"Interface/AddOns/A" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".lua",
                          i % 3 == 0 ? std::optional<std::string>() : kDigestA, kDigestB, static_cast<std::uint64_t>(i),
                          i % 3 == 0 ? std::optional<std::uint64_t>() : static_cast<std::uint64_t>(i * 7)});
  }
  add("thousands of records", [&many](Journal& j) {
    j.records = many;
    j.directories = {"Interface/AddOns/A1", "Interface/AddOns/A6"};
  });
  return journals;
}

// The journal in its largest form, as largest_journal_size defines it.
Journal largest_form(Journal journal) {
  journal.status = std::string(journal_status::rolled_back);
  journal.recovered_ms = kJournalMaxTimeMs;
  journal.backup_deleted = journal.backup_purged = false;
  return journal;
}

// Creates the operation folder beforehand, because write_journal expects it to exist. No journal
// is stored yet, so the first write in a test also meets the check of the largest form.
class WriteJournalTest : public TempDirTest {
 protected:
  WriteJournalTest() { testing::make_dirs(folder()); }
  std::string folder() const { return dir / kOperationId; }
  std::string stored() const { return read_file(folder() + "/journal.json"); }
};

TEST(JournalText, IsCompactWithEveryKeyInOrder) {
  Journal journal = sample_journal();
  journal.records.resize(1);
  journal.directories.clear();
  journal.kind = JournalKind::restore;
  // Spelled out by hand, so the key order and the lack of white space are pinned without help from
  // the JSON library. A mistake shared by the writer and document_text would still show here.
  EXPECT_EQ(journal_text(journal).value(),
            R"({"version":1,"id":"1700000000000-42-0","createdMs":1700000000000,"root":"/games/wow/_retail_",)"
            R"("archiveHash":")" + kDigestA + R"(","status":"preparing","records":[{"path":"WTF/Config.wtf",)"
            R"("before":")" + kDigestA + R"(","after":")" + kDigestB + R"(","size":10,"originalSize":7}],)"
            R"("directories":[],"kind":"restore","backupDeleted":false,"backupPurged":false,"recoveredMs":null})");
}

TEST(JournalText, EscapesWhatJsonMustAndKeepsTheRest) {
  Journal journal = sample_journal();
  journal.root = "/games/\"quoted\" back\\slash\ttab\nline\x01\x1f\x7f/W\xC3\xB6rld \xE2\x80\xA8";
  auto text = journal_text(journal);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("root":"/games/\"quoted\" back\\slash\ttab\nline\u0001\u001f)"), std::string::npos);
  auto read = parse_journal(*text, kOperationId);
  ASSERT_TRUE(read) << read.error().diagnostic();
  EXPECT_EQ(read->root, journal.root);
}

TEST(JournalText, IsTheLibrarysTextOfTheJournalDocument) {
  auto journals = varied_journals();
  // Six ways for bytes not to be UTF-8, in six different members: a byte that never occurs, an
  // overlong form, a surrogate, a sequence cut short, a stray continuation byte and a value past
  // U+10FFFF. They are kept out of varied_journals because another test takes the document's text
  // of each of those without checking that there is one.
  for (auto [what, change] : std::initializer_list<std::pair<const char*, void (*)(Journal&)>>{
           {"root not UTF-8", [](Journal& j) { j.root = "/g/\xFF"; }},
           {"path not UTF-8", [](Journal& j) { j.records[0].path = "WTF/\xC0\xAF"; }},
           {"digest not UTF-8", [](Journal& j) { j.records[1].after = "\xED\xA0\x80"; }},
           {"folder not UTF-8", [](Journal& j) { j.directories = {"WTF/\xE2\x82"}; }},
           {"status not UTF-8", [](Journal& j) { j.status = "ready\x80"; }},
           {"id not UTF-8", [](Journal& j) { j.id = "\xF4\x90\x80\x80"; }},
       }) {
    Journal journal = sample_journal();
    change(journal);
    journals.emplace_back(what, std::move(journal));
  }
  for (const auto& [what, journal] : journals) {
    const auto expected = document_text(journal);
    auto text = journal_text(journal);
    // Both sides must agree on whether there is a text at all before the texts can be compared;
    // the assertion stops the test at the first disagreement.
    ASSERT_EQ(text.has_value(), expected.has_value()) << what;
    if (!text) {
      EXPECT_EQ(text.error(), AppError("IMPORT_FAILED", "import.io")) << what;
      continue;
    }
    EXPECT_EQ(*text, *expected) << what;
    // The largest form's length, derived from the text without writing that form.
    EXPECT_EQ(largest_journal_size(journal).value(), document_text(largest_form(journal))->size()) << what;
  }
}

TEST(JournalText, TextThatIsNotUtf8CannotBeWritten) {
  Journal journal = sample_journal();
  journal.root = "/games/\xFF/_retail_";
  EXPECT_EQ(journal_text(journal).error(), AppError("IMPORT_FAILED", "import.io"));
  journal = sample_journal();
  journal.records[1].path = "WTF/\xC0\xAF.lua";
  EXPECT_EQ(journal_text(journal).error(), AppError("IMPORT_FAILED", "import.io"));
}

// The first write finds no journal and the later ones replace one, so both branches of the size
// check run. The records stay the same throughout, which lets the later writes skip the record
// checks by digest.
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
  // The mode comes from the temporary file and survives the rename.
  EXPECT_EQ(static_cast<unsigned>(fs::status(folder() + "/journal.json").permissions()), 0600u);
}

TEST_F(WriteJournalTest, JournalThatLoadJournalWouldRefuseIsNotWritten) {
  // Leaves a journal whose bytes can be compared after each refusal. It also makes the writer
  // remember these records as checked, so the cases that change only the id, root or status show
  // that those members are still checked when the records are not.
  ASSERT_TRUE(write_journal(folder(), sample_journal()));
  const std::string before = stored();
  struct Case {
    const char* what;
    std::function<void(Journal&)> change;
    AppError expected;
  };
  // Most cases share this error. The path with ".." expects another one, because the error of the
  // failing check is handed on unchanged.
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
    // An unchanged journal alone would not reveal a leftover temporary file. The checks run before
    // one is created, so the folder must list just the one name.
    EXPECT_EQ(names_in(folder()), std::vector<std::string>{"journal.json"}) << c.what;
  }
}

// The writer checks the journal in memory instead of reading its own text back: it must still
// refuse exactly what load_journal would refuse of that text, with the same error.
TEST_F(WriteJournalTest, RefusesExactlyWhatTheReaderRefuses) {
  for (const auto& [what, journal] : varied_journals()) {
    // Makes each write a first write and lets a refusal be recognised by an empty folder. On the
    // first pass there is nothing to remove, which fs::remove reports by returning false, not by
    // throwing.
    fs::remove(folder() + "/journal.json");
    const std::string text = *document_text(journal);
    auto read = parse_journal(text, kOperationId);
    auto written = write_journal(folder(), journal);
    ASSERT_EQ(written.has_value(), read.has_value()) << what;
    if (!written) {
      EXPECT_EQ(written.error(), read.error()) << what;
      EXPECT_TRUE(names_in(folder()).empty()) << what;
      continue;
    }
    EXPECT_EQ(*read, journal) << what;
    EXPECT_EQ(stored(), text) << what;
    EXPECT_EQ(load_journal(folder()).value(), journal) << what;
  }
}

TEST_F(WriteJournalTest, TextOver32MiBIsRefused) {
  Journal journal = sample_journal();
  journal.records.clear();
  journal.directories.clear();
  // The padding letters need no escaping, so each adds exactly one byte to the text. The slash
  // before them accounts for the byte over the limit: base + 1 + (limit - base) = limit + 1.
  const std::uint64_t base = journal_text(journal)->size();
  journal.root += "/" + std::string(kJournalMaxBytes - base, 'r');  // one byte over
  ASSERT_EQ(journal_text(journal)->size(), kJournalMaxBytes + 1);
  EXPECT_EQ(write_journal(folder(), journal).error(), kImportLimit);
  EXPECT_TRUE(names_in(folder()).empty());
}

// A journal that fits as "preparing" but not as "rolled_back" with a recovery time could be
// started and never finished: it is refused at its first write, and only there.
TEST_F(WriteJournalTest, FirstWriteNeedsRoomForTheLargestForm) {
  Journal journal = sample_journal();
  journal.records.clear();
  journal.directories.clear();
  // Comes to 14 bytes: 2 for the longer status and 12 for a recovery time of 16 digits in place of
  // "null". The flags add nothing, being false already.
  const std::uint64_t growth = *largest_journal_size(journal) - journal_text(journal)->size();
  EXPECT_EQ(growth, std::string("rolled_back").size() - std::string("preparing").size() +
                        std::string("8640000000000000").size() - std::string("null").size());

  Journal roomy = journal;
  // The slash and the padding together add limit - 14 - length, so the text is 14 bytes under the
  // limit and its largest form exactly on it. That is accepted, since only a text above the limit
  // is refused.
  roomy.root += "/" + std::string(kJournalMaxBytes - growth - journal_text(journal)->size() - 1, 'r');
  ASSERT_EQ(*largest_journal_size(roomy), kJournalMaxBytes);
  ASSERT_TRUE(write_journal(folder(), roomy));
  roomy.status = std::string(journal_status::rolled_back);
  roomy.recovered_ms = kJournalMaxTimeMs;
  EXPECT_EQ(journal_text(roomy)->size(), kJournalMaxBytes);

  // Without this the next write would replace an existing journal and skip the check of the
  // largest form. The tight text, 13 bytes under the limit, would then not be refused for its
  // size.
  fs::remove(folder() + "/journal.json");
  Journal tight = journal;
  // One letter more than before: the largest form is now one byte over the limit although the text
  // itself fits.
  tight.root += "/" + std::string(kJournalMaxBytes - growth - journal_text(journal)->size(), 'r');
  ASSERT_LE(journal_text(tight)->size(), kJournalMaxBytes);
  EXPECT_EQ(write_journal(folder(), tight).error(), kImportLimit);
  EXPECT_TRUE(names_in(folder()).empty());
}

// Neither "missing" nor "alias" matches the journal's id, yet the expected errors are those of the
// folder check, because it runs before the journal's members are looked at. The link points to a
// valid operation folder, which must stay empty.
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
  // Makes the new text differ from the stored one, so a write that got through despite its fault
  // would show in the comparison.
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
  // One fault per round, each on the first call of its kind. The hooks belong to the round, so a
  // fault cannot reach the next one. The EIO on the rename also shows that this error is not
  // retried: a second attempt would have succeeded.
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
  // Only the first rename fails, so the write succeeds on the second attempt after a single wait,
  // which is recorded but not slept through.
  hooks->fail_nth(Op::rename_at, 1, EBUSY);
  ASSERT_TRUE(write_journal(folder(), journal));
  EXPECT_EQ(hooks->sleeps().size(), 1u);
  EXPECT_EQ(load_journal(folder())->status, "ready");
}

// The order is what keeps a crash from leaving a damaged journal: renaming before the content is
// flushed could put an incomplete file under the final name, and without the folder flush the
// rename itself could be lost after success was reported.
TEST_F(WriteJournalTest, RenameIsFlushedBeforeItReturns) {
  std::vector<std::string> order;
  ScopedFaults hooks;
  hooks->skip_sleeps();
  hooks->before(Aim::call(Op::fsync), 1, [&] { order.push_back("fsync file"); })
      .before(Aim::call(Op::rename_at, "journal.json"), 1, [&] { order.push_back("rename to journal.json"); })
      .before(Aim::call(Op::flush_directory), 1, [&] { order.push_back("flush folder"); });
  ASSERT_TRUE(write_journal(folder(), sample_journal()));
  EXPECT_EQ(order, (std::vector<std::string>{"fsync file", "rename to journal.json", "flush folder"}));
  // The hooks above fire on first calls only, so the counts are needed to rule out a repeated
  // rename or a second folder flush.
  EXPECT_EQ(hooks->calls(Op::rename_at), 1);
  EXPECT_EQ(hooks->calls(Op::flush_directory), 1);
}

}  // namespace
}  // namespace varnwick
