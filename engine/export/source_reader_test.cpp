/*
 * Checks that reading a source for export answers the digest of the very file that was planned, or
 * else refuses with the right error and path. The tests work on real files: they open the source
 * root, note size, time and identity through resolve_source_path, change something on disk or in a
 * hook, then read and compare. SourceReaderTest reads single files with hash_and_compress_source,
 * while SourcePassTest reads a list through one SourcePass that holds folders open between files.
 * Fixed modification times let a replacement match the plan in size and time, so that identity
 * alone gives it away.
 */
#include "engine/export/source_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "engine/archive/blake3_hash.h"
#include "tests/support/fault_injection.h"
#include "tests/support/file_times.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/sample_bytes.h"
#include "tests/support/temp_dir.h"

namespace varnwick {
namespace {

using testing::FakeInstallation;
using testing::TempDir;
using testing::write_file;

// Relative to the installation root. The same string is expected back as the context of errors,
// while the open hook gets the full path.
constexpr std::string_view kPath = "WTF/Account/ALICE/SavedVariables/Foo.lua";

// Hooks that record what they were asked and refuse on demand.
class ScriptedSourceHooks final : public IoHooks {
 public:
  // Says that nothing is free; the reads in these tests are expected to succeed all the same.
  platform::OsResult<std::uint64_t> available_space(const platform::DirHandle&, const std::string&) override {
    return 0;
  }
  // Records before it decides, so a refused open is in the list too. An entry is the path, a space
  // and the phase.
  platform::OsResult<void> before_open(const std::string& path, std::string_view phase) override {
    opened.push_back(path + " " + std::string(phase));
    if (refuse_open) return std::unexpected(platform::OsError{*refuse_open});
    return {};
  }
  platform::OsResult<void> before_write(std::size_t) override { return {}; }

  std::vector<std::string> opened;
  // The errno to refuse with. It stays in force for later opens until it is reset.
  std::optional<int> refuse_open;
};

// What the plan knew of a file: size, time and identity as planning reads them.
PlannedFile planned(const SourceRoot& root, std::string_view path) {
  auto entry = resolve_source_path(root, path);
  // The message is streamed only when the check fails, so error() is not asked of an entry that
  // resolved.
  EXPECT_TRUE(entry) << entry.error().diagnostic();
  // Identity is device and inode together: a file renamed over this path keeps the name but brings
  // another inode.
  return PlannedFile{std::string(path), entry->info.size, entry->info.modified_ns,
                     FileIdentity{entry->info.device, entry->info.inode}};
}

class SourceReaderTest : public ::testing::Test {
 protected:
  SourceReaderTest() : install(dir / "_retail_") {
    install.account_saved_variables("ALICE", "Foo.lua", content);
    // Seconds and nanoseconds are given apart; the plan joins them to 1'700'000'000'123'456'789.
    // Tests that fake an unchanged time repeat these two numbers.
    testing::set_modified_time(install / kPath, 1'700'000'000, 123'456'789);
  }

  SourceRoot root() {
    auto opened = open_source_root(install.root());
    EXPECT_TRUE(opened);
    return std::move(*opened);
  }

  // Clears what an earlier read left, so `received` and `chunks` describe the last read alone,
  // whereas hooks.opened gathers over the whole test. When a test passes its own sink, `received`
  // stays empty.
  Result<std::string> read(const SourceRoot& source, const PlannedFile& file, const SourceSink& sink = {}) {
    received.clear();
    chunks.clear();
    SourceSink into = sink ? sink : [this](std::string_view chunk) -> platform::OsResult<void> {
      received.append(chunk);
      return {};
    };
    return hash_and_compress_source(source, file, cancel, kPhaseHashing, hooks, into,
                                    [this](std::uint64_t n) { chunks.push_back(n); });
  }

  // Declared before `install`, whose constructor takes a path inside it: members are made in this
  // order and destroyed in reverse, so the folder outlasts the installation.
  TempDir dir;
  FakeInstallation install;
  // Longer than two chunks, so a test can act from the sink while part of the file is still
  // unread.
  std::string content = testing::pseudo_random_bytes(300'000, 7);
  CancelFlag cancel;
  ScriptedSourceHooks hooks;
  std::string received;
  std::vector<std::uint64_t> chunks;
};

TEST_F(SourceReaderTest, HandsEveryByteToTheSinkInChunksAndAnswersTheDigest) {
  SourceRoot source = root();
  PlannedFile file = planned(source, kPath);
  EXPECT_EQ(file.modified_ns, 1'700'000'000'123'456'789ULL);
  auto digest = read(source, file);
  ASSERT_TRUE(digest) << digest.error().diagnostic();
  EXPECT_EQ(*digest, blake3_hex(content));
  EXPECT_EQ(received, content);
  // Two full chunks take 262'144 of the 300'000 bytes, which leaves 37'856 for the last.
  EXPECT_EQ(chunks, (std::vector<std::uint64_t>{131'072, 131'072, 37'856}));
  // One read is one reported open. Planning has already resolved the path by now, but it is given
  // no hooks and so leaves no entry.
  EXPECT_EQ(hooks.opened, (std::vector<std::string>{install / kPath + " hashing"}));
}

TEST_F(SourceReaderTest, EmptyFileAndTimeBefore1970) {
  install.file("WTF/empty.txt", "");
  // One day before the epoch, a time that the unsigned nanosecond count cannot hold. The plan then
  // has no time at all, and the read must accept a file without one on both sides.
  testing::set_modified_time(install / "WTF/empty.txt", -86'400);
  SourceRoot source = root();
  PlannedFile file = planned(source, "WTF/empty.txt");
  EXPECT_EQ(file.modified_ns, std::nullopt);
  auto digest = read(source, file);
  ASSERT_TRUE(digest) << digest.error().diagnostic();
  EXPECT_EQ(*digest, blake3_hex(""));
  // An empty file reports no chunk, not a chunk of 0 bytes.
  EXPECT_TRUE(chunks.empty());
}

// Every way the file can stop being the planned one between planning and reading.
TEST_F(SourceReaderTest, RefusesWhatChangedSincePlanning) {
  const std::string full = install / kPath;
  const std::string folder = install / "WTF/Account/ALICE/SavedVariables";
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string_view code;
  };
  const Case cases[] = {
      {"grown", [&] { write_file(full, content + "x"); }, "SOURCE_CHANGED"},
      {"new time", [&] { testing::set_modified_time(full, 1'700'000'001, 123'456'789); }, "SOURCE_CHANGED"},
      {"same size and time, other file",
       [&] {
         // As long as the original but all 'z', and given the original's time below. It is written
         // beside the old file while that still exists, so the two cannot share an inode; writing
         // into the old file would have kept its inode.
         write_file(full + ".new", std::string(content.size(), 'z'));
         testing::set_modified_time(full + ".new", 1'700'000'000, 123'456'789);
         std::filesystem::rename(full + ".new", full);
       },
       "SOURCE_CHANGED"},
      {"removed", [&] { std::filesystem::remove(full); }, "SOURCE_READ"},
      {"became a folder", [&] { std::filesystem::remove(full); testing::make_dirs(full); }, "SOURCE_READ"},
      {"became a FIFO", [&] { std::filesystem::remove(full); testing::make_fifo(full); }, "SOURCE_READ"},
      {"became a link",
       [&] {
         // The link leads to the same content, so the refusal is about the link and not about what
         // it holds.
         write_file(dir / "outside.lua", content);
         std::filesystem::remove(full);
         testing::make_symlink(dir / "outside.lua", full);
       },
       "SOURCE_LINK"},
      {"folder became a link",
       [&] {
         // The file itself keeps its inode, size and time here. What shows the change is the link
         // standing in the middle of the path.
         std::filesystem::rename(folder, dir / "elsewhere");
         testing::make_symlink(dir / "elsewhere", folder);
       },
       "SOURCE_LINK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases leave a folder, a FIFO or a link in the tree, so it is built anew. remove_all
    // deletes a link without following it.
    std::filesystem::remove_all(install / "WTF/Account");
    std::filesystem::remove_all(dir / "elsewhere");
    install.account_saved_variables("ALICE", "Foo.lua", content);
    testing::set_modified_time(full, 1'700'000'000, 123'456'789);
    SourceRoot source = root();
    // Must come after the rebuild and before the change: the plan has to describe the fresh file,
    // so that the change falls between planning and reading.
    PlannedFile file = planned(source, kPath);
    c.change();
    auto digest = read(source, file);
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().code(), c.code);
    EXPECT_EQ(digest.error().context(), std::string(kPath));
    // The refusal comes before the first chunk is handed out.
    EXPECT_TRUE(received.empty());
  }
}

TEST_F(SourceReaderTest, FileThatGrowsWhileReadIsChanged) {
  SourceRoot source = root();
  PlannedFile file = planned(source, kPath);
  const std::string full = install / kPath;
  bool appended = false;
  // The sink runs in the middle of the read, which makes it the place to change the file. The flag
  // limits this to the first chunk; the file then holds 300'004 bytes against the 300'000 planned.
  auto digest = read(source, file, [&](std::string_view) -> platform::OsResult<void> {
    if (!appended) {
      int fd = ::open(full.c_str(), O_WRONLY | O_APPEND);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(::write(fd, "more", 4), 4);
      ::close(fd);
      appended = true;
    }
    return {};
  });
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error(), AppError("SOURCE_CHANGED", "export.sourceChanged").with_context(kPath));
}

TEST_F(SourceReaderTest, FileRewrittenWithItsOldTimeWhileReadIsChanged) {
  SourceRoot source = root();
  PlannedFile file = planned(source, kPath);
  const std::string full = install / kPath;
  bool replaced = false;
  // The replacement has the same bytes, size and time, and the handle already open goes on reading
  // the old file. What differs is the inode that the path now names.
  auto digest = read(source, file, [&](std::string_view) -> platform::OsResult<void> {
    if (!replaced) {
      write_file(full + ".tmp", content);
      testing::set_modified_time(full + ".tmp", 1'700'000'000, 123'456'789);
      std::filesystem::rename(full + ".tmp", full);
      replaced = true;
    }
    return {};
  });
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error(), AppError("SOURCE_CHANGED", "export.sourceChanged").with_context(kPath));
}

TEST_F(SourceReaderTest, HookAndSinkFailuresAreExportErrorsWithThePath) {
  SourceRoot source = root();
  PlannedFile file = planned(source, kPath);
  hooks.refuse_open = EACCES;
  auto refused = read(source, file);
  ASSERT_FALSE(refused);
  // A refusal by the hook is an error of the export, EXPORT_IO, even though the errno is one that
  // opening a source could give too.
  EXPECT_EQ(refused.error(), AppError("EXPORT_IO", "export.io").with_context(kPath));

  // Without the reset the second read would stop at the hook and its sink would never run.
  hooks.refuse_open.reset();
  auto full = read(source, file, [](std::string_view) -> platform::OsResult<void> {
    // A full disk has an error of its own, apart from the general EXPORT_IO.
    return std::unexpected(platform::OsError{ENOSPC});
  });
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), AppError("NO_SPACE", "export.noSpace").with_context(kPath));
}

TEST_F(SourceReaderTest, CancelledBeforeTheFileAndBeforeAChunk) {
  SourceRoot source = root();
  PlannedFile file = planned(source, kPath);
  cancel.cancel();
  auto before = read(source, file);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), AppError("CANCELLED", "export.cancelled"));
  // A flag set beforehand is seen before the open hook is asked. The error carries no path, unlike
  // the others.
  EXPECT_TRUE(hooks.opened.empty());

  CancelFlag second;
  // Puts an unset flag in place of the cancelled one, which the fixture's read would otherwise
  // pass on again.
  cancel = second;
  auto midway = read(source, file, [&](std::string_view) -> platform::OsResult<void> {
    // The sink accepts its chunk and reports success, so the error can only come from the flag,
    // tested again before the rest is read.
    cancel.cancel();
    return {};
  });
  ASSERT_FALSE(midway);
  EXPECT_EQ(midway.error(), AppError("CANCELLED", "export.cancelled"));
}

TEST_F(SourceReaderTest, ResolveRefusesBadPathsLinksAndMounts) {
  install.link("WTF/linked", dir.path()).file("WTF/Config.wtf", "x");
  SourceRoot source = root();
  struct Case {
    std::string_view path;
    std::optional<AppError> error;
  };
  // A ".." is refused even where the path would lead to an existing file, and so is a folder
  // outside the accepted ones; neither error has a context. A link is refused at the end of a path
  // and on the way, with the whole path asked for as context. Folders resolve as well as files.
  const Case cases[] = {
      {"WTF/../WTF/Config.wtf", AppError("INVALID_ARCHIVE", "export.invalidArchive")},
      {"Interface/Other/x", AppError("INVALID_ARCHIVE", "export.invalidArchive")},
      {"WTF/linked", AppError("SOURCE_LINK", "export.sourceLink").with_context("WTF/linked")},
      {"WTF/linked/x", AppError("SOURCE_LINK", "export.sourceLink").with_context("WTF/linked/x")},
      {"WTF/missing/x", AppError("SOURCE_READ", "export.sourceRead").with_context("WTF/missing/x")},
      {"WTF/Config.wtf/x", AppError("SOURCE_READ", "export.sourceRead").with_context("WTF/Config.wtf/x")},
      {"WTF/Config.wtf", std::nullopt},
      {"WTF", std::nullopt},
      {"Interface/AddOns", std::nullopt},
  };
  for (const Case& c : cases) {
    auto entry = resolve_source_path(source, c.path);
    if (c.error) {
      ASSERT_FALSE(entry) << c.path;
      EXPECT_EQ(entry.error(), *c.error) << c.path;
    } else {
      ASSERT_TRUE(entry) << c.path << " " << entry.error().diagnostic();
      EXPECT_EQ(entry->full_path, install / c.path);
    }
  }
}

// A pass over files in several folders, in plan order: a file directly in ALICE before and after
// its subfolders' files, so ALICE stays held across them.
class SourcePassTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kSaved = "WTF/Account/ALICE/SavedVariables";
  // In byte order, where upper case sorts before lower, so "bindings-cache.wtf" follows
  // "SavedVariables". The change cases below name files by index: SavedVariables is last needed at
  // 4 and ALICE at 5, and a new entry would shift both.
  static constexpr std::string_view kPaths[] = {
      "WTF/Account/ALICE/AAA.txt",
      "WTF/Account/ALICE/Realm/Char/x.lua",
      "WTF/Account/ALICE/SavedVariables/A.lua",
      "WTF/Account/ALICE/SavedVariables/B.lua",
      "WTF/Account/ALICE/SavedVariables/C.lua",
      "WTF/Account/ALICE/bindings-cache.wtf",
      "WTF/Config.wtf",
  };

  SourcePassTest() : install(dir / "_retail_") { build(); }

  void build() {
    std::filesystem::remove_all(install / "WTF");
    // Cases move a folder to this name, and a rename onto a folder that still has files in it
    // would fail.
    std::filesystem::remove_all(dir / "elsewhere");
    for (std::size_t i = 0; i < std::size(kPaths); ++i) {
      install.file(kPaths[i], content_of(i));
      // Each file gets its own time: index 3 is 3'000 ns past the second, a number the change
      // cases repeat.
      testing::set_modified_time(install / kPaths[i], 1'700'000'000, 1'000 * static_cast<std::int64_t>(i));
    }
  }

  // Sizes differ by index, for instance 1'000 + 97 * 3 = 1'291 bytes for index 3, and all fit in
  // one chunk.
  static std::string content_of(std::size_t i) { return testing::pseudo_random_bytes(1'000 + 97 * i, 11 + i); }

  SourceRoot root() {
    auto opened = open_source_root(install.root());
    EXPECT_TRUE(opened);
    return std::move(*opened);
  }

  std::vector<PlannedFile> plan(const SourceRoot& source) {
    std::vector<PlannedFile> files;
    for (std::string_view path : kPaths) files.push_back(planned(source, path));
    return files;
  }

  // Reads files[index] through `pass`; `during` runs once, after the file is open and before
  // the end of its read.
  Result<std::string> read(SourcePass& pass, std::size_t index, const std::function<void()>& during = {}) {
    bool ran = false;
    return pass.read(index, cancel, kPhaseRechecking, hooks,
                     [&](std::string_view) -> platform::OsResult<void> {
                       if (during && !ran) {
                         ran = true;
                         during();
                       }
                       return {};
                     },
                     {});
  }

  TempDir dir;
  FakeInstallation install;
  CancelFlag cancel;
  ScriptedSourceHooks hooks;
};

TEST_F(SourcePassTest, ReadsInPlanOrderOpeningEachFolderOnce) {
  SourceRoot source = root();
  const std::vector<PlannedFile> files = plan(source);
  // Made after planning, so that nothing the plan opens is counted.
  testing::ScopedFaults faults;
  SourcePass pass(source, files);
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto digest = read(pass, i);
    ASSERT_TRUE(digest) << files[i].path << " " << digest.error().diagnostic();
    EXPECT_EQ(*digest, blake3_hex(content_of(i))) << files[i].path;
  }
  // WTF, Account, ALICE, Realm, Char and SavedVariables; each file opened in its folder.
  EXPECT_EQ(faults->calls(platform::Op::open_directory_beneath), 6);
  // Both counts are taken before the second pass, whose own opens would add to them.
  EXPECT_EQ(faults->calls(platform::Op::open_read_beneath), static_cast<int>(files.size()));
  EXPECT_EQ(hooks.opened.front(), install / kPaths[0] + " rechecking");

  // Out of order, folders are opened again as needed and every digest is still the file's.
  SourcePass backwards(source, files);
  // Tests before it decrements, so the body sees 6 down to 0 and the unsigned index never wraps
  // inside it.
  for (std::size_t i = files.size(); i-- > 0;) {
    auto digest = read(backwards, i);
    ASSERT_TRUE(digest) << files[i].path << " " << digest.error().diagnostic();
    EXPECT_EQ(*digest, blake3_hex(content_of(i))) << files[i].path;
  }
}

// Changes made while a file of a held folder is open: the end of that read, or the release of a
// folder that no later file needs, ends the pass with the error and the path of the file whose
// check saw it.
TEST_F(SourcePassTest, EndOfReadChecksCatchWhatChangesInTheHeldFolders) {
  const std::string b = install / "WTF/Account/ALICE/SavedVariables/B.lua";
  const std::string saved = install / kSaved;
  const std::string alice = install / "WTF/Account/ALICE";
  const AppError changed("SOURCE_CHANGED", "export.sourceChanged");
  const AppError read_error("SOURCE_READ", "export.sourceRead");
  const AppError link("SOURCE_LINK", "export.sourceLink");
  // The files stay reachable through the link with their inodes unchanged, so only a look at the
  // folder's own entry can tell.
  auto move_away_and_link = [&](const std::string& folder) {
    std::filesystem::rename(folder, dir / "elsewhere");
    testing::make_symlink(dir / "elsewhere", folder);
  };
  struct Case {
    std::string name;
    std::size_t during;  // the index of the file being read when the change is made
    std::function<void()> change;
    std::size_t failing;  // the index of the file whose read fails
    AppError error;
  };
  // A change to B.lua is caught at the end of its own read. A change to SavedVariables shows when
  // that folder is released, after index 4, so one made during 2 still lets 2 and 3 succeed
  // through the held folder. Likewise ALICE, moved during 4, fails at 5, the last file that needs
  // it.
  const Case cases[] = {
      {"replaced in its folder by the same size and time", 3,
       [&] {
         testing::write_file(b + ".new", std::string(content_of(3).size(), 'z'));
         testing::set_modified_time(b + ".new", 1'700'000'000, 3'000);
         std::filesystem::rename(b + ".new", b);
       },
       3, changed},
      {"grown", 3, [&] { testing::write_file(b, content_of(3) + "x"); }, 3, changed},
      {"touched", 3, [&] { testing::set_modified_time(b, 1'700'000'001, 3'000); }, 3, changed},
      {"removed", 3, [&] { std::filesystem::remove(b); }, 3, read_error},
      {"replaced by a link", 3,
       [&] {
         testing::write_file(dir / "outside.lua", content_of(3));
         std::filesystem::remove(b);
         testing::make_symlink(dir / "outside.lua", b);
       },
       3, link},
      {"its folder moved away and a link put in its place", 4, [&] { move_away_and_link(saved); }, 4, link},
      {"its folder moved away while an earlier file is read", 2, [&] { move_away_and_link(saved); }, 4, link},
      {"its folder replaced by a copy", 4,
       [&] {
         // The copy holds the same names and contents, but it is another folder.
         std::filesystem::rename(saved, dir / "elsewhere");
         std::filesystem::copy(dir / "elsewhere", saved);
       },
       4, changed},
      {"its folder removed", 4, [&] { std::filesystem::rename(saved, dir / "elsewhere"); }, 4, read_error},
      {"a folder above moved away and linked back", 4, [&] { move_away_and_link(alice); }, 5, link},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build();
    SourceRoot source = root();
    const std::vector<PlannedFile> files = plan(source);
    SourcePass pass(source, files);
    // The reads before the failing one must succeed, even the one during which the change is made.
    // The change is passed to a single read, here or below.
    for (std::size_t i = 0; i < c.failing; ++i) {
      auto digest = read(pass, i, i == c.during ? c.change : std::function<void()>());
      ASSERT_TRUE(digest) << files[i].path << " " << digest.error().diagnostic();
    }
    auto failed = read(pass, c.failing, c.failing == c.during ? c.change : std::function<void()>());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.error.with_context(kPaths[c.failing]));
  }
}

}  // namespace
}  // namespace varnwick
