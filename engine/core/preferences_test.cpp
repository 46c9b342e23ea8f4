/*
 * Checks the preferences store on real temporary folders: what a read reports, what a save leaves
 * on disk and which files it refuses to touch. Most tests put a file or other entry in place, call
 * the public functions and then compare the bytes and names in the folder. Injected faults and
 * hooks make a chosen platform call fail, or change the folder just before it. The last tests
 * record a save and rebuild the folder as a power cut after each step would leave it. The
 * process-wide name counter runs on across tests, so exact names must be worked out from a freshly
 * drawn one.
 */
#include "engine/core/preferences.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/platform/fault.h"
#include "engine/platform/os.h"
#include "tests/support/fault_injection.h"
#include "tests/support/flush_recorder.h"
#include "tests/support/temp_dir.h"

namespace varnwick {
namespace {

namespace fs = std::filesystem;
using testing::make_dirs;
using testing::make_fifo;
using testing::make_symlink;
using testing::read_file;
using testing::ScopedFaults;
using testing::TempDir;
using testing::write_file;
using platform::Op;

// Language, theme and the onboarding flag all differ from the defaults, so falling back to
// defaults cannot pass for a successful read. The compact form also differs from the indented one
// a save writes, so finding these exact bytes later proves that they were not rewritten.
const std::string kValid = R"({"language":"de","theme":"light","onboardingCompleted":true,)"
                           R"("wowDirectories":["/games/wow/_retail_"],"selectedInstallation":null})";

// No field keeps its default, so a field lost in a round trip shows up in the comparison. The
// second path has backslashes and quotes, which must be escaped in the JSON.
Preferences sample_preferences() {
  Preferences p;
  p.language = Language::fr;
  p.theme = Theme::light;
  p.onboarding_completed = true;
  p.wow_directories = {"/games/wow/_retail_", "C:\\Games\\World \"x\"\\_classic_"};
  p.selected_installation = "/games/wow/_retail_";
  return p;
}

// Picks out backups or temporary files by their ending, as the process id and counter in the
// middle vary.
std::vector<std::string> names_in(const std::string& dir, std::string_view suffix) {
  std::vector<std::string> out;
  for (std::string& name : testing::names_in(dir)) {
    if (name.ends_with(suffix)) out.push_back(std::move(name));
  }
  return out;
}

// Uses lstat so that a link to a FIFO does not count as one.
bool is_fifo(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

TEST(ReadPreferencesView, MissingDirectoryIsCreatedWithDefaults) {
  TempDir tmp;
  const std::string dir = tmp / "a/b/data";
  // The read finds no file and gives the defaults; only afterwards are the three missing folders
  // made, for the write probe.
  PreferencesView view = read_preferences_view(dir);
  EXPECT_EQ(view.preferences, Preferences{});
  EXPECT_EQ(view.data_directory, dir);
  EXPECT_TRUE(view.writable);
  EXPECT_FALSE(view.warning_key.has_value());
  EXPECT_TRUE(fs::is_directory(dir));
  // The probe file is gone again.
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST(ReadPreferencesView, ReadsValidFileAndOptionalKeys) {
  TempDir tmp;
  write_file(tmp / "preferences.json", kValid);
  PreferencesView view = read_preferences_view(tmp.path());
  EXPECT_EQ(view.preferences.language, Language::de);
  EXPECT_EQ(view.preferences.theme, Theme::light);
  EXPECT_TRUE(view.preferences.onboarding_completed);
  EXPECT_EQ(view.preferences.wow_directories, std::vector<std::string>{"/games/wow/_retail_"});
  EXPECT_FALSE(view.warning_key.has_value());

  // Surrounding whitespace and another key order are accepted. The two keys left out give an empty
  // list and no selection, without a warning.
  write_file(tmp / "preferences.json",
             "  {\"theme\":\"dark\",\"language\":\"es\",\"onboardingCompleted\":false}\n\t ");
  view = read_preferences_view(tmp.path());
  EXPECT_EQ(view.preferences.language, Language::es);
  EXPECT_TRUE(view.preferences.wow_directories.empty());
  EXPECT_FALSE(view.preferences.selected_installation.has_value());
  EXPECT_FALSE(view.warning_key.has_value());
}

TEST(ReadPreferencesView, CapIsExactly65536Bytes) {
  TempDir tmp;
  // Trailing spaces are legal in JSON, so size alone decides. At 65536 bytes the read loop goes
  // round once more and meets the end of the file; one byte more takes the text over the cap.
  std::string exact = kValid + std::string(65536 - kValid.size(), ' ');
  write_file(tmp / "preferences.json", exact);
  PreferencesView view = read_preferences_view(tmp.path());
  EXPECT_EQ(view.preferences.language, Language::de);
  EXPECT_FALSE(view.warning_key.has_value());

  write_file(tmp / "preferences.json", exact + " ");
  view = read_preferences_view(tmp.path());
  EXPECT_EQ(view.preferences, Preferences{});
  EXPECT_EQ(view.warning_key, "errors.corruptPreferences");
  // An oversized file blocks every write and stays as it was.
  EXPECT_FALSE(write_preferences_file(tmp.path(), sample_preferences()));
  // The save refuses on the size from the metadata, before a backup is started, so no copy appears
  // either.
  EXPECT_EQ(read_file(tmp / "preferences.json"), exact + " ");
  EXPECT_TRUE(names_in(tmp.path(), ".bak").empty());
}

TEST(ReadPreferencesView, InvalidContentGivesDefaultsWithCorruptWarning) {
  // A null directory list is refused although a null selection is accepted: the decoder uses has()
  // to tell a null list from an absent one. In the last case 0xC3 opens a two-byte sequence that
  // 0x28 cannot continue.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"whitespace", " \n\t "},
      {"bom", "\xEF\xBB\xBF" + kValid},
      {"not json", "{language: en}"},
      {"trailing data", kValid + " x"},
      {"two objects", kValid + kValid},
      {"array", "[]"},
      {"extra key", R"({"language":"en","theme":"dark","onboardingCompleted":false,"x":1})"},
      {"duplicate key",
       R"({"language":"en","language":"de","theme":"dark","onboardingCompleted":false})"},
      {"missing theme", R"({"language":"en","onboardingCompleted":false})"},
      {"upper-case language", R"({"language":"EN","theme":"dark","onboardingCompleted":false})"},
      {"unknown theme", R"({"language":"en","theme":"blue","onboardingCompleted":false})"},
      {"flag as text", R"({"language":"en","theme":"dark","onboardingCompleted":"true"})"},
      {"directories null",
       R"({"language":"en","theme":"dark","onboardingCompleted":false,"wowDirectories":null})"},
      {"directory a number",
       R"({"language":"en","theme":"dark","onboardingCompleted":false,"wowDirectories":[1]})"},
      {"selection a list",
       R"({"language":"en","theme":"dark","onboardingCompleted":false,"selectedInstallation":[]})"},
      {"invalid utf-8", "{\"language\":\"en\",\"theme\":\"dark\",\"onboardingCompleted\":false,"
                        "\"selectedInstallation\":\"\xC3\x28\"}"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    TempDir tmp;
    write_file(tmp / "preferences.json", text);
    PreferencesView view = read_preferences_view(tmp.path());
    EXPECT_EQ(view.preferences, Preferences{});
    EXPECT_EQ(view.warning_key, "errors.corruptPreferences");
    // Bad content says nothing about the folder: the probe still succeeds, and a save may replace
    // the file.
    EXPECT_TRUE(view.writable);
  }
}

TEST(ReadPreferencesView, ReadErrorIsCorruptAndProbeFailureWinsAsStorage) {
  TempDir tmp;
  write_file(tmp / "preferences.json", kValid);
  {
    ScopedFaults faults;
    // The file opens and only then fails to read, which counts as corrupt and not as a storage
    // error, even though its content is valid.
    faults->fail_nth(Op::read, 1, EIO);
    PreferencesView view = read_preferences_view(tmp.path());
    EXPECT_EQ(view.warning_key, "errors.corruptPreferences");
    EXPECT_TRUE(view.writable);
  }
  // This content alone would give the corrupt warning, so the storage warning below shows that a
  // failed probe overrides it.
  write_file(tmp / "preferences.json", "{");
  {
    ScopedFaults faults;
    faults->fail_nth(Op::create_new_at, 1, EACCES);
    PreferencesView view = read_preferences_view(tmp.path());
    EXPECT_EQ(view.warning_key, "errors.storage");
    EXPECT_FALSE(view.writable);
  }
  {
    // A probe that cannot be deleted again also makes the folder unwritable.
    ScopedFaults faults;
    faults->fail_nth(Op::unlink_at, 1, EIO);
    PreferencesView view = read_preferences_view(tmp.path());
    EXPECT_EQ(view.warning_key, "errors.storage");
    EXPECT_FALSE(view.writable);
  }
  {
    ScopedFaults faults;
    // EACCES on opening is neither a missing file nor a link, so the view warns about storage. The
    // probe still works, so here the same warning comes with a writable folder.
    faults->fail_nth(Op::open_read, 1, EACCES);
    write_file(tmp / "preferences.json", kValid);
    PreferencesView view = read_preferences_view(tmp.path());
    EXPECT_EQ(view.preferences, Preferences{});
    EXPECT_EQ(view.warning_key, "errors.storage");
    EXPECT_TRUE(view.writable);
  }
}

TEST(ReadPreferencesView, RelativeOrLinkedDirectoryIsNotWritable) {
  TempDir tmp;
  make_dirs(tmp / "real");
  write_file(tmp / "real/preferences.json", kValid);
  make_symlink(tmp / "real", tmp / "link");
  // The link must be refused in each spelling. With a trailing slash the system would follow it
  // despite O_NOFOLLOW, which is why separators are stripped before the folder is opened.
  for (const std::string& dir : {std::string("relative/data"), tmp / "link", tmp / "link/", tmp / "link/."}) {
    SCOPED_TRACE(dir);
    PreferencesView view = read_preferences_view(dir);
    EXPECT_FALSE(view.writable);
    EXPECT_EQ(view.warning_key, "errors.storage");
    EXPECT_EQ(view.data_directory, dir);
    auto written = write_preferences_file(dir, sample_preferences());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), AppError("STORAGE_UNAVAILABLE", "errors.storage"));
  }
  // The relative path is refused at its first character, before any folder is made under the
  // working directory.
  EXPECT_FALSE(fs::exists("relative"));
  EXPECT_EQ(read_file(tmp / "real/preferences.json"), kValid);
}

TEST(ReadPreferencesView, FileNamedLikeDataDirectoryIsRefused) {
  TempDir tmp;
  write_file(tmp / "data", "x");
  // Making the folder fails with EEXIST, which the creation step accepts; it is opening it as a
  // directory that refuses the plain file.
  PreferencesView view = read_preferences_view(tmp / "data");
  EXPECT_FALSE(view.writable);
  EXPECT_EQ(view.warning_key, "errors.storage");
  EXPECT_FALSE(write_preferences_file(tmp / "data", sample_preferences()));
  EXPECT_EQ(read_file(tmp / "data"), "x");
}

// Each non-file in place of preferences.json: the read never hangs and never reads it as
// preferences, and no write goes through it or replaces it.
TEST(PreferencesFile, NonFileInPlaceIsNeverReadOrWrittenThrough) {
  struct Case {
    const char* name;
    void (*make)(const TempDir&);
    std::optional<std::string_view> warning;
  };
  // Reading and writing judge a dangling link differently. The read resolves it, finds no target
  // and treats the file as missing, hence no warning; the save looks at the link itself, which is
  // not a regular file, and refuses.
  const std::vector<Case> cases = {
      {"folder", [](const TempDir& t) { make_dirs(t / "preferences.json"); }, "errors.storage"},
      {"fifo", [](const TempDir& t) { make_fifo(t / "preferences.json"); }, "errors.storage"},
      {"link to fifo",
       [](const TempDir& t) {
         make_fifo(t / "pipe");
         make_symlink(t / "pipe", t / "preferences.json");
       },
       "errors.storage"},
      {"dangling link", [](const TempDir& t) { make_symlink(t / "gone", t / "preferences.json"); },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    c.make(tmp);
    PreferencesView view = read_preferences_view(tmp.path());
    EXPECT_EQ(view.preferences, Preferences{});
    EXPECT_EQ(view.warning_key, c.warning);
    auto written = write_preferences_file(tmp.path(), sample_preferences());
    EXPECT_FALSE(written);
    // symlink_status does not follow links, so a link replaced by a regular file would be noticed.
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(tmp / "preferences.json")));
    // Creating the target through the dangling link would also be a write to the wrong place.
    EXPECT_FALSE(fs::exists(tmp / "gone"));
    if (std::string_view(c.name) == "fifo") {
      EXPECT_TRUE(is_fifo(tmp / "preferences.json"));
    }
    EXPECT_TRUE(names_in(tmp.path(), ".tmp").empty());
    EXPECT_TRUE(names_in(tmp.path(), ".bak").empty());
  }
}

TEST(PreferencesFile, LinkToValidFileIsReadButNeverWritten) {
  TempDir tmp;
  make_dirs(tmp / "data");
  write_file(tmp / "elsewhere.json", kValid);
  make_symlink(tmp / "elsewhere.json", tmp / "data/preferences.json");
  PreferencesView view = read_preferences_view(tmp / "data");
  EXPECT_EQ(view.preferences.language, Language::de);
  EXPECT_FALSE(view.warning_key.has_value());
  // The read followed the link, but the save must not: a rename would replace the link itself, and
  // writing through it would change a file outside the data folder.
  EXPECT_FALSE(write_preferences_file(tmp / "data", sample_preferences()));
  EXPECT_EQ(read_file(tmp / "elsewhere.json"), kValid);
  EXPECT_TRUE(fs::is_symlink(tmp / "data/preferences.json"));
}

TEST(PreferencesFile, WrittenFormIsIndentedAndEscaped) {
  Preferences p = sample_preferences();
  // JSON requires escapes for control characters below 0x20, so tab, line feed and bell are
  // escaped, while DEL, the two-byte UTF-8 letter and the slash stay as they are.
  p.wow_directories.push_back(std::string("tab\there, nl\n, bell\x07, del\x7f, \xC3\xA9, /"));
  EXPECT_EQ(*preferences_file_text(p),
            "{\n"
            "  \"language\": \"fr\",\n"
            "  \"theme\": \"light\",\n"
            "  \"onboardingCompleted\": true,\n"
            "  \"wowDirectories\": [\n"
            "    \"/games/wow/_retail_\",\n"
            "    \"C:\\\\Games\\\\World \\\"x\\\"\\\\_classic_\",\n"
            "    \"tab\\there, nl\\n, bell\\u0007, del\x7f, \xC3\xA9, /\"\n"
            "  ],\n"
            "  \"selectedInstallation\": \"/games/wow/_retail_\"\n"
            "}");
  // The defaults are written out in full: an empty list stays on one line, and a missing selection
  // becomes null instead of being left out.
  EXPECT_EQ(*preferences_file_text(Preferences{}),
            "{\n  \"language\": \"en\",\n  \"theme\": \"dark\",\n  \"onboardingCompleted\": false,\n"
            "  \"wowDirectories\": [],\n  \"selectedInstallation\": null\n}");
}

TEST(PreferencesFile, WriteThenReadRoundTripsAndKeepsBackups) {
  TempDir tmp;
  const std::string dir = tmp / "new/data";
  Preferences first = sample_preferences();
  ASSERT_TRUE(write_preferences_file(dir, first));
  // With no old file there is nothing to back up.
  EXPECT_TRUE(names_in(dir, ".bak").empty());
  EXPECT_EQ(read_preferences_view(dir).preferences, first);
  const std::string first_text = read_file(dir + "/preferences.json");

  Preferences second;
  second.language = Language::de;
  ASSERT_TRUE(write_preferences_file(dir, second));
  auto backups = names_in(dir, ".bak");
  ASSERT_EQ(backups.size(), 1u);
  // The backup holds the text that was in place just before the second save, byte for byte.
  EXPECT_EQ(read_file(dir + "/" + backups[0]), first_text);
  EXPECT_TRUE(backups[0].starts_with("preferences-" + std::to_string(platform::process_id()) + "-"));
  EXPECT_EQ(read_preferences_view(dir).preferences, second);

  ASSERT_TRUE(write_preferences_file(dir, first));
  // Backups add up, one for each save that replaces a file. Temporary files do not: the rename
  // uses them up, and the probes of the reads delete theirs.
  EXPECT_EQ(names_in(dir, ".bak").size(), 2u);
  EXPECT_TRUE(names_in(dir, ".tmp").empty());
}

TEST(PreferencesFile, CorruptOldFileIsKeptAsBackup) {
  TempDir tmp;
  write_file(tmp / "preferences.json", "{garbage");
  // The old bytes are copied without being decoded, so an unreadable file does not block a save,
  // unlike an oversized one, and its content survives in the backup.
  ASSERT_TRUE(write_preferences_file(tmp.path(), sample_preferences()));
  auto backups = names_in(tmp.path(), ".bak");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_file(tmp / backups[0]), "{garbage");
}

TEST(PreferencesFile, PathThatIsNotUtf8FailsBeforeAnyTemporaryFile) {
  TempDir tmp;
  Preferences p;
  // The byte 0xFF cannot occur in UTF-8. The text is built before a temporary name is drawn, so
  // the failure leaves the folder empty.
  p.wow_directories = {"/games/\xFF"};
  auto written = write_preferences_file(tmp.path(), p);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), AppError("STORAGE_UNAVAILABLE", "errors.storage"));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  p.wow_directories.clear();
  // An overlong form of the zero character, which strict UTF-8 forbids. The list was cleared so
  // that the selection alone causes this failure.
  p.selected_installation = "\xC0\x80";
  EXPECT_FALSE(write_preferences_file(tmp.path(), p));
}

TEST(PreferencesFile, OversizedNewTextIsRefused) {
  TempDir tmp;
  Preferences p;
  // 700 paths of 100 bytes make 70000 bytes, over the cap of 65536 even before quotes and
  // indentation.
  p.wow_directories.assign(700, std::string(100, 'a'));
  EXPECT_FALSE(write_preferences_file(tmp.path(), p));
  EXPECT_FALSE(fs::exists(tmp / "preferences.json"));
  EXPECT_TRUE(names_in(tmp.path(), ".tmp").empty());
}

// A later run can reuse a process id and meet the names an earlier run left behind.
TEST(PreferencesFile, ExistingNamesAreNeverOverwritten) {
  TempDir tmp;
  write_file(tmp / "preferences.json", kValid);
  // The counter is process-wide and only this thread draws: the next names are predictable.
  std::string drawn = fs::path(preferences_temp_path(tmp.path())).filename().string();
  std::string prefix = ".preferences-" + std::to_string(platform::process_id()) + "-";
  // stoull stops at the dot of the suffix, so a name ending in "7.tmp" gives 7.
  std::uint64_t n = std::stoull(drawn.substr(prefix.size()));
  std::string pid = std::to_string(platform::process_id());
  // The save draws its backup name first. With n = 7 the names 8 to 11 are taken and 12 is free,
  // the fifth of at most 16 tries.
  for (std::uint64_t k = n + 1; k <= n + 4; ++k) {
    write_file(tmp / ("preferences-" + pid + "-" + std::to_string(k) + ".bak"), "left by an old run");
    write_file(tmp / (".preferences-" + pid + "-" + std::to_string(k) + ".tmp"), "left by an old run");
  }
  ASSERT_TRUE(write_preferences_file(tmp.path(), sample_preferences()));
  EXPECT_EQ(read_preferences_view(tmp.path()).preferences, sample_preferences());
  // Exactly one backup may hold the old preferences; the others must still hold the text planted
  // above, which an overwrite would have changed.
  int kept_backups = 0;
  for (const auto& name : names_in(tmp.path(), ".bak")) {
    std::string text = read_file(tmp / name);
    if (text == kValid) {
      ++kept_backups;
    } else {
      EXPECT_EQ(text, "left by an old run") << name;
    }
  }
  EXPECT_EQ(kept_backups, 1);
  for (const auto& name : names_in(tmp.path(), ".tmp")) {
    EXPECT_EQ(read_file(tmp / name), "left by an old run") << name;
  }
}

// A disk that fails at any call of a save: either the save succeeds, or it reports
// STORAGE_UNAVAILABLE and the old preferences stay readable, whole.
TEST(PreferencesFile, FailingDiskAtEveryStepLeavesOldPreferencesReadable) {
  const Op ops[] = {Op::stat_at, Op::open_read_beneath, Op::open_directory, Op::fstat,
                    Op::read,    Op::create_new_at,     Op::write,          Op::fsync,
                    Op::rename_at, Op::unlink_at,       Op::make_directory, Op::flush_directory};
  const Preferences next = sample_preferences();
  int failed_saves = 0;
  for (int err : {ENOSPC, EIO}) {
    for (Op op : ops) {
      // Fails the first call of the operation, then the second in a new round, and so on, until a
      // save makes fewer calls than `nth`. That round has met no fault, so it must succeed, and it
      // ends the loop.
      for (int nth = 1;; ++nth) {
        SCOPED_TRACE(std::string(platform::op_name(op)) + " #" + std::to_string(nth) + " errno " +
                     std::to_string(err));
        // A new folder for each round, since a failed save may leave a backup or even the new file
        // behind.
        TempDir tmp;
        write_file(tmp / "preferences.json", kValid);
        Result<void> written;
        bool reached = false;
        {
          ScopedFaults faults;
          faults->fail_nth(op, nth, err);
          written = write_preferences_file(tmp.path(), next);
          // The call count must be taken before the faults go out of scope.
          reached = faults->calls(op) >= nth;
        }
        if (!reached) {
          EXPECT_TRUE(written);
          break;
        }
        // Read with the faults gone, so a warning here would mean that the save itself damaged the
        // file.
        PreferencesView view = read_preferences_view(tmp.path());
        EXPECT_FALSE(view.warning_key.has_value());
        // A save may get past a fault, but answering success obliges it to have put the complete
        // new file in place.
        if (written) {
          EXPECT_EQ(view.preferences, next);
          continue;
        }
        ++failed_saves;
        EXPECT_EQ(written.error(), AppError("STORAGE_UNAVAILABLE", "errors.storage"));
        if (op == Op::flush_directory) {
          // The rename has happened; the old text survives in its backup.
          EXPECT_EQ(view.preferences, next);
          bool backed_up = false;
          for (const auto& name : names_in(tmp.path(), ".bak")) backed_up |= read_file(tmp / name) == kValid;
          EXPECT_TRUE(backed_up);
        } else {
          EXPECT_EQ(read_file(tmp / "preferences.json"), kValid);
        }
        // When removing the temporary file is the call that fails, the file may stay; after any
        // other fault it must be gone.
        if (op != Op::unlink_at) {
          EXPECT_TRUE(names_in(tmp.path(), ".tmp").empty());
        }
      }
    }
  }
  // Every step of the save was reached and failed at least once per errno.
  EXPECT_GE(failed_saves, 2 * 10);
}

TEST(DecodePreferences, ReasonsNameTheOffendingMember) {
  struct Case {
    const char* text;
    const char* fragment;
  };
  const Case cases[] = {
      {R"({"language":"EN","theme":"dark","onboardingCompleted":false})", "`EN`"},
      {R"({"language":"en","theme":"dark","onboardingCompleted":false,"extra":1})", "`extra`"},
      {R"({"language":"en","onboardingCompleted":false})", "`theme`"},
      {R"("en")", "Preferences"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The texts are all valid JSON, so parsing succeeds and the refusal comes from the decoder.
    // The last one is a bare string where an object is expected, and its reason names the type
    // because there is no member to name.
    auto decoded = decode_preferences(Json::parse(c.text));
    ASSERT_FALSE(decoded);
    EXPECT_NE(decoded.error().find(c.fragment), std::string::npos) << decoded.error();
  }
}

TEST(PreferencesToJson, KeysInDeclarationOrder) {
  // Sorted keys would put "onboardingCompleted" before "theme", so this fails if the JSON type
  // stops keeping insertion order.
  EXPECT_EQ(preferences_to_json(sample_preferences()).dump(),
            R"({"language":"fr","theme":"light","onboardingCompleted":true,)"
            R"("wowDirectories":["/games/wow/_retail_","C:\\Games\\World \"x\"\\_classic_"],)"
            R"("selectedInstallation":"/games/wow/_retail_"})");
}

}  // namespace
}  // namespace varnwick

namespace varnwick {
namespace {

using platform::Op;
using testing::Aim;
using testing::ScopedFaults;
using testing::TempDir;

// One field off its default is enough to tell a saved file from the defaults given for a missing
// one.
Preferences german() {
  Preferences p;
  p.language = Language::de;
  return p;
}

TEST(PreferencesFile, FoldersMadeOnFirstUseAreFlushedInTheFolderThatHoldsThem) {
  TempDir tmp;
  ScopedFaults faults;
  ASSERT_TRUE(write_preferences_file(tmp / "new/data", german()));
  EXPECT_EQ(faults->calls(Op::make_directory), 3);  // "data" missing, "new", then "data"
  EXPECT_EQ(faults->calls(Op::fsync_directory), 2);  // tmp for "new", "new" for "data"
  // Counting starts over, so the first flush is now the one that makes "other" durable in its
  // parent.
  faults->reset_counts();
  faults->fail_nth(Op::fsync_directory, 1, EIO);
  auto written = write_preferences_file(tmp / "other", german());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), AppError("STORAGE_UNAVAILABLE", "errors.storage"));
  // The folder could not be made durable, so the save stops before it writes anything into it.
  EXPECT_FALSE(std::filesystem::exists(tmp / "other/preferences.json"));
}

// The data directory is swapped for a link to a look-alike in the middle of a save: every name
// is still made in the folder that was checked.
TEST(PreferencesFile, ASaveStaysInTheFolderItCheckedWhenItsPathIsSwapped) {
  TempDir tmp;
  testing::write_file(tmp / "data/preferences.json", kValid);
  testing::make_dirs(tmp / "decoy");
  {
    ScopedFaults faults;
    // The first temporary file comes after the folder was opened and the backup made, so the swap
    // falls between two steps of one save.
    faults->before(Aim::call(Op::create_new_at, "*.tmp"), 1, [&] {
      std::filesystem::rename(tmp / "data", tmp / "moved");
      testing::make_symlink(tmp / "decoy", tmp / "data");
    });
    ASSERT_TRUE(write_preferences_file(tmp / "data", german()));
  }
  // A save that joined its names to the path again would have followed the new link and left files
  // here.
  EXPECT_TRUE(testing::names_in(tmp / "decoy").empty());
  // The handle still refers to the original folder under its new name, so the new file and the
  // backup are found together there.
  EXPECT_EQ(read_preferences_view(tmp / "moved").preferences, german());
  ASSERT_EQ(names_in(tmp / "moved", ".bak").size(), 1u);
  EXPECT_EQ(testing::read_file(tmp / "moved/" + names_in(tmp / "moved", ".bak")[0]), kValid);
}

TEST(PreferencesFile, TheFirstFileOfAFolderNeverReplacesOneWrittenMeanwhile) {
  TempDir tmp;
  {
    ScopedFaults faults;
    // The other program's file appears after the save saw none and before its rename. A check
    // alone could not catch this; the rename that refuses to replace fails with EEXIST, which
    // becomes the "in use" answer.
    faults->before(Aim::call(Op::rename_no_replace_at), 1,
                   [&] { testing::write_file(tmp / "preferences.json", kValid); });
    auto published = publish_first_preferences_file(tmp.path(), german());
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error(), AppError("DIRECTORY_IN_USE", "errors.directoryInUse"));
  }
  EXPECT_EQ(testing::read_file(tmp / "preferences.json"), kValid);
  // The complete listing shows that the temporary file was removed after the failed rename and
  // that no backup was made.
  EXPECT_EQ(testing::names_in(tmp.path()), std::vector<std::string>{"preferences.json"});
  // Found before writing: the same answer, and nothing is written.
  auto again = publish_first_preferences_file(tmp.path(), german());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), AppError("DIRECTORY_IN_USE", "errors.directoryInUse"));
  TempDir empty;
  ASSERT_TRUE(publish_first_preferences_file(empty.path(), german()));
  EXPECT_EQ(read_preferences_view(empty.path()).preferences, german());
  // Nothing but the published file remains, although both the save and the read after it made
  // temporary files.
  EXPECT_EQ(testing::names_in(empty.path()), std::vector<std::string>{"preferences.json"});
}

}  // namespace
}  // namespace varnwick

namespace varnwick {
namespace {

using platform::Op;
using testing::FlushRecorder;
using testing::ScopedPlan;
using testing::TempDir;

// Reads `name` in the state a power cut would leave; nothing when it is not there.
std::optional<std::string> read_if_there(const std::string& path) {
  // Absence is an answer and not a failure here: a first save may leave no file when cut short,
  // but a replacing save may not, so each caller decides.
  if (!std::filesystem::exists(path)) return std::nullopt;
  return testing::read_file(path);
}

TEST(PreferencesFile, APowerCutAtAnyStepOfASaveLeavesTheOldOrTheNewFile) {
  TempDir tmp;
  testing::write_file(tmp / "preferences.json", kValid);
  Preferences next;
  next.language = Language::es;
  const std::string new_text = *preferences_file_text(next);
  // Created once the old file is in place, so that file belongs to the starting state and not to
  // the recorded steps.
  FlushRecorder recorder(tmp.path());
  {
    ScopedPlan installed(recorder);
    ASSERT_TRUE(write_preferences_file(tmp.path(), next));
  }
  const auto renames = recorder.indices_of(Op::rename_at);
  // One rename is the only moment at which the name passes from the old content to the new.
  ASSERT_EQ(renames.size(), 1u);
  EXPECT_TRUE(recorder.flushed_before_next_change_elsewhere(renames[0]));
  const std::size_t steps = recorder.events().size();
  // Runs from zero, the state before the save, up to and including the state after its last step,
  // so there is one state more than there are steps.
  for (std::size_t step = 0; step <= steps; ++step) {
    SCOPED_TRACE("power cut after step " + std::to_string(step));
    TempDir cut;
    recorder.build_power_cut_state(step, cut.path());
    auto text = read_if_there(cut / "preferences.json");
    ASSERT_TRUE(text);
    // An empty or half-written file would match neither text; that is the result if the rename
    // could reach the disk before the new content.
    EXPECT_TRUE(*text == kValid || *text == new_text) << *text;
    // The save has answered success by now, so the old text is no longer acceptable.
    if (step == steps) {
      EXPECT_EQ(*text, new_text);
    }
  }
}

// The folders a first save makes must survive a cut too: the save has answered success.
TEST(PreferencesFile, APowerCutAfterAFirstSaveIntoNewFoldersKeepsTheFile) {
  TempDir tmp;
  FlushRecorder recorder(tmp.path());
  {
    ScopedPlan installed(recorder);
    ASSERT_TRUE(write_preferences_file(tmp / "new/data", german()));
  }
  const std::size_t steps = recorder.events().size();
  for (std::size_t step = 0; step <= steps; ++step) {
    SCOPED_TRACE("power cut after step " + std::to_string(step));
    TempDir cut;
    recorder.build_power_cut_state(step, cut.path());
    auto text = read_if_there(cut / "new/data/preferences.json");
    // Until the save ends the file may be missing, but wherever it exists it must be whole.
    if (text) {
      EXPECT_EQ(*text, *preferences_file_text(german()));
    }
    // This needs more than a flushed file: the entry for "new" in its parent and the one for
    // "data" in "new" must be flushed too, or the whole folder could vanish with the file in it.
    if (step == steps) {
      EXPECT_TRUE(text.has_value());
    }
  }
}

}  // namespace
}  // namespace varnwick
