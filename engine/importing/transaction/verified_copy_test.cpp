/*
 * Exercises how a staged file gets into a game installation: a throttled check for a running
 * client, a copy that is hashed against a planned digest and size, a rename with retries, and the
 * install that joins them. The tests work on real files in a temporary directory, while
 * ScopedFaults makes chosen platform calls fail, runs a hook just before a call, or replaces the
 * clock, the sleeps and the random bytes. The guard, copy and rename are first tested alone, then
 * the install tests change the staged file, the target or the client's state between steps.
 * Failure cases mostly compare the exact error and then what is left on disk: the old target and
 * no stray temporary.
 */
#include "engine/importing/transaction/verified_copy.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/archive/blake3_hash.h"
#include "engine/importing/file_digest.h"
#include "tests/support/fault_injection.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/sample_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/expected_errors.h"

namespace varnwick {
namespace {

namespace fs = std::filesystem;
using platform::Op;
using testing::FakeInstallation;
using testing::FakeSystemProbe;
using testing::names_in;
using testing::read_file;
using testing::Aim;
using testing::ScopedFaults;
using testing::TempDirTest;
using testing::write_file;

// The test clock and the recorded sleeps count nanoseconds, so 500 * kOneMs is half a second.
constexpr std::uint64_t kOneMs = 1'000'000;
using testing::kImportChanged;
using testing::kUnsafe;
// Expected when the bytes that were written do not hash as planned. A source or target that
// differs from the plan gives kImportChanged instead.
const AppError kVerifyFailed("IMPORT_FAILED", "import.verifyFailed");

// Puts the errno in the context, so a result built from error number 5 carries "OS 5".
AppError io_error_of(int err) { return AppError("IMPORT_FAILED", "import.io").with_context("OS " + std::to_string(err)); }

// fs::status follows links, so for a link this would be the mode of the file it points to.
std::uint32_t copy_mode_of(const std::string& path) { return static_cast<std::uint32_t>(fs::status(path).permissions()); }

// Looks at the direct entries of one folder, so callers pass the folder that holds the target,
// where the temporary is made.
bool has_temporary(const std::string& folder) {
  for (const std::string& name : names_in(folder)) {
    // The two prefixes are those of the install's own temporaries and of the ones PersistTest
    // creates.
    if (name.starts_with(".varnimport-") || name.starts_with(".tmp")) return true;
  }
  return false;
}

// --- the game-client guard ----------------------------------------------------------------

TEST(GameCheckThrottle, AsksAtMostOncePer500Ms) {
  ScopedFaults faults;
  // The clock has to be set before the throttle is made, because the first 500 ms are counted from
  // its construction.
  faults->set_monotonic(10'000 * kOneMs);
  FakeSystemProbe probe;
  GameCheckThrottle throttle(probe, "/games/wow/_retail_");

  // The first probe comes 500 ms after the throttle was made.
  EXPECT_TRUE(check_game_not_running(throttle));
  // One nanosecond short of the interval: the call still succeeds without a probe. The single
  // nanosecond added next makes the check due.
  faults->advance_monotonic(500 * kOneMs - 1);
  EXPECT_TRUE(check_game_not_running(throttle));
  EXPECT_TRUE(probe.asked_roots().empty());
  faults->advance_monotonic(1);
  EXPECT_TRUE(check_game_not_running(throttle));
  EXPECT_EQ(probe.asked_roots(), std::vector<std::string>{"/games/wow/_retail_"});

  // Within 500 ms of a "not running" the answer stands, even though a client has started.
  probe.set_default_installation(ProcessStatus::running);
  // The probe at 500 ms restarted the interval, so 499 ms later the stored answer still holds; one
  // more millisecond ends it.
  faults->advance_monotonic(499 * kOneMs);
  EXPECT_TRUE(check_game_not_running(throttle));
  EXPECT_EQ(probe.asked_roots().size(), 1u);

  faults->advance_monotonic(1 * kOneMs);
  EXPECT_EQ(check_game_not_running(throttle).error(), AppError("IMPORT_FAILED", "import.running"));
  // Only "not running" moves the last check: the next call asks again.
  EXPECT_EQ(check_game_not_running(throttle).error(), AppError("IMPORT_FAILED", "import.running"));
  // An unknown state stops the import just as a running client does, but with its own message.
  probe.set_default_installation(ProcessStatus::unknown);
  EXPECT_EQ(check_game_not_running(throttle).error(), AppError("IMPORT_FAILED", "import.processUnknown"));
  // One probe answered "not running", two "running" and one "unknown"; the calls inside an
  // interval added none.
  EXPECT_EQ(probe.asked_roots().size(), 4u);
}

// --- file_matches_hash --------------------------------------------------------------------

TEST_F(TempDirTest, FileMatchesHashTable) {
  write_file(dir / "f", "abc");
  const std::string digest = blake3_hex("abc");
  const std::string other = blake3_hex("abd");
  // An expectation of nullopt means that the file must not exist. So "missing" with nullopt
  // matches, while "f" with nullopt does not, whatever it contains.
  const struct {
    const char* name;
    std::optional<std::string> expected;
    bool matches;
  } cases[] = {
      {"missing", std::nullopt, true}, {"missing", digest, false}, {"f", std::nullopt, false},
      {"f", digest, true},             {"f", other, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_matches_hash(dir / c.name, c.expected).value(), c.matches) << c.name;
  }
  testing::make_dirs(dir / "folder");
  // A folder is neither a missing file nor a mismatch: it yields an error, so a caller cannot take
  // the path for free.
  EXPECT_EQ(file_matches_hash(dir / "folder", std::nullopt).error(), kUnsafe);
}

// --- copy_verified ------------------------------------------------------------------------

class CopyVerifiedTest : public TempDirTest {
 protected:
  // The descriptor stays open for the whole test, so its offset carries over from one copy to the
  // next. EXPECT is used because the ASSERT macros return from the function, which a constructor
  // does not allow.
  CopyVerifiedTest() {
    destination_ = ::open((dir / "dest").c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    EXPECT_GE(destination_, 0);
  }
  ~CopyVerifiedTest() override { ::close(destination_); }

  // Digest and size are the plan and are passed apart from the source, so a test can make them
  // disagree with what the file holds.
  Result<void> copy(const std::string& source, const std::string& digest, std::uint64_t size) {
    return copy_verified(source, destination_, digest, size, cancel_);
  }
  // Reads through the path, which leaves the offset of destination_ where the copy put it.
  std::string destination() const { return read_file(dir / "dest"); }

  int destination_ = -1;
  CancelFlag cancel_;
};

TEST_F(CopyVerifiedTest, CopiesFromTheDestinationsPosition) {
  // Two whole hash chunks and 3 bytes more, so the content crosses chunk borders and ends in a
  // partial chunk.
  const std::string content = testing::pseudo_random_bytes(2 * kHashChunkBytes + 3, 1);
  write_file(dir / "src", content);
  // Moves the offset to 3. The copy must go on from there, neither rewinding nor truncating the
  // destination.
  ASSERT_EQ(::write(destination_, "HDR", 3), 3);
  ASSERT_TRUE(copy(dir / "src", blake3_hex(content), content.size()));
  EXPECT_EQ(destination(), "HDR" + content);
}

TEST_F(CopyVerifiedTest, SourceOtherThanPlannedIsChanged) {
  const std::string planned = std::string(kHashChunkBytes, 'p');
  // One byte longer: the chunk that passes the size is neither hashed nor written.
  write_file(dir / "src", planned + "!");
  EXPECT_EQ(copy(dir / "src", blake3_hex(planned), planned.size()).error(), kImportChanged);
  // The first chunk was written before the extra byte was read, so a failed copy can leave partial
  // content; the caller has to discard it.
  EXPECT_EQ(destination().size(), kHashChunkBytes);

  // ftruncate does not move the offset. Without the lseek the next copy would start at
  // kHashChunkBytes and leave a gap of zero bytes before it.
  ASSERT_EQ(::ftruncate(destination_, 0), 0);
  ASSERT_EQ(::lseek(destination_, 0, SEEK_SET), 0);
  // One byte shorter: the source ends before the planned size is reached.
  write_file(dir / "src", planned.substr(1));
  EXPECT_EQ(copy(dir / "src", blake3_hex(planned), planned.size()).error(), kImportChanged);

  // The size is right and all bytes differ, so only the digest can reveal the change.
  write_file(dir / "src", std::string(kHashChunkBytes, 'q'));
  EXPECT_EQ(copy(dir / "src", blake3_hex(planned), planned.size()).error(), kImportChanged);
}

TEST_F(CopyVerifiedTest, OnlyARegularFileIsASource) {
  write_file(dir / "real", "x");
  testing::make_symlink(dir / "real", dir / "link");
  testing::make_dirs(dir / "folder");
  // A plain blocking open of a FIFO for reading waits for a writer. None exists here, so such an
  // open would hang the test instead of failing it.
  testing::make_fifo(dir / "fifo");
  for (const char* name : {"link", "folder", "fifo"}) {
    EXPECT_EQ(copy(dir / name, blake3_hex("x"), 1).error(), kUnsafe) << name;
  }
  EXPECT_EQ(copy(dir / "missing", blake3_hex("x"), 1).error(), io_error_of(ENOENT));
  // Each of these sources was refused before the first write.
  EXPECT_EQ(destination(), "");
}

TEST_F(CopyVerifiedTest, CancelAndWriteFailures) {
  write_file(dir / "src", "abc");
  const std::string digest = blake3_hex("abc");
  cancel_.cancel();
  EXPECT_EQ(copy(dir / "src", digest, 3).error(), AppError("CANCELLED", "export.cancelled"));
  // The old flag stays cancelled, so a fresh one is needed before the copies below can get as far
  // as their injected faults.
  cancel_ = CancelFlag();
  // A full disk has its own message; the other failures keep their errno in the generic I/O error.
  const struct {
    Op op;
    int err;
    AppError expected;
  } cases[] = {
      {Op::write, ENOSPC, AppError("IMPORT_FAILED", "import.noSpace")},
      {Op::write, EIO, io_error_of(EIO)},
      {Op::read, EIO, io_error_of(EIO)},
      {Op::open_read, EACCES, io_error_of(EACCES)},
  };
  for (const auto& c : cases) {
    // Scoped to one row, so a fault that was armed for one operation cannot reach the next row.
    ScopedFaults faults;
    faults->fail_nth(c.op, 1, c.err);
    EXPECT_EQ(copy(dir / "src", digest, 3).error(), c.expected) << platform::op_name(c.op);
  }
  // The copy is left to the caller's barrier: it flushes nothing itself.
  ScopedFaults faults;
  ASSERT_TRUE(copy(dir / "src", digest, 3));
  EXPECT_EQ(faults->calls(Op::fsync) + faults->calls(Op::syncfs), 0);
}

// --- persist_with_retry -------------------------------------------------------------------

class PersistTest : public TempDirTest {
 protected:
  // The folder must exist before it is pinned. Temporaries are then created through this handle
  // rather than through the path.
  PersistTest() {
    testing::make_dirs(folder_path());
    auto pinned = platform::pin_directory(folder_path());
    EXPECT_TRUE(pinned);
    folder_ = std::move(*pinned);
  }

  std::string folder_path() const { return dir / "w"; }
  // Hands over an open, already written temporary. It is moved into persist_with_retry, so
  // removing it after a failure is no longer the test's job.
  TemporaryFile temporary(const std::string& content) {
    auto file = TemporaryFile::create(folder_, ".tmp", 0600);
    EXPECT_TRUE(file);
    EXPECT_TRUE(platform::write_all(file->fd(), content));
    return std::move(*file);
  }
  // The guard runs before each rename attempt, so guard_calls_ counts the attempts, including
  // those refused by the target's mode.
  Result<platform::UniqueFd> persist(const std::string& content, bool replace) {
    return persist_with_retry(temporary(content), "target", replace, [this] {
      ++guard_calls_;
      return always_ok();
    });
  }

  platform::DirHandle folder_;
  int guard_calls_ = 0;
};

TEST_F(PersistTest, SharingFailuresAreRetriedWithGrowingWaits) {
  // These three errors are taken as a file briefly in use and are worth another attempt. EACCES is
  // among them, so a lasting lack of permission is also retried before it is reported.
  for (int err : {EBUSY, ETXTBSY, EACCES}) {
    write_file(folder_path() + "/target", "old");
    // The fixture is shared by all three passes, so the count has to start again.
    guard_calls_ = 0;
    ScopedFaults hooks;
    hooks->skip_sleeps();
    // Two armed faults refuse two renames in a row. The third attempt succeeds, which gives three
    // guard calls and waits of 25 ms and 50 ms.
    hooks->fail_nth(Op::rename_at, 1, err).fail_nth(Op::rename_at, 1, err);
    auto persisted = persist("new", true);
    ASSERT_TRUE(persisted) << persisted.error().diagnostic();
    EXPECT_EQ(read_file(folder_path() + "/target"), "new");
    EXPECT_EQ(guard_calls_, 3);
    EXPECT_EQ(hooks->sleeps(), (std::vector<std::uint64_t>{25 * kOneMs, 50 * kOneMs}));
    EXPECT_EQ(names_in(folder_path()), std::vector<std::string>{"target"});
  }
}

TEST_F(PersistTest, EightRefusalsGiveUpAndLeaveNoTemporary) {
  write_file(folder_path() + "/target", "old");
  ScopedFaults hooks;
  hooks->skip_sleeps();
  // Unlike fail_nth this refuses every rename, so the attempts run out.
  hooks->fail_from(Op::rename_at, 1, EACCES);
  EXPECT_EQ(persist("new", true).error(), io_error_of(EACCES));
  EXPECT_EQ(hooks->calls(Op::rename_at), 8);
  EXPECT_EQ(guard_calls_, 8);
  // Eight attempts have seven waits between them, each 25 ms longer than the last, 700 ms in all.
  // No wait follows the final refusal.
  EXPECT_EQ(hooks->sleeps(),
            (std::vector<std::uint64_t>{25 * kOneMs, 50 * kOneMs, 75 * kOneMs, 100 * kOneMs, 125 * kOneMs, 150 * kOneMs, 175 * kOneMs}));
  EXPECT_EQ(read_file(folder_path() + "/target"), "old");
  EXPECT_EQ(names_in(folder_path()), std::vector<std::string>{"target"});
}

TEST_F(PersistTest, OtherFailuresAreNotRetried) {
  ScopedFaults hooks;
  hooks->skip_sleeps();
  hooks->fail_nth(Op::rename_at, 1, EIO);
  EXPECT_EQ(persist("new", true).error(), io_error_of(EIO));
  EXPECT_EQ(guard_calls_, 1);
  EXPECT_TRUE(hooks->sleeps().empty());
  // No target existed beforehand, so an empty folder shows that the temporary was removed.
  EXPECT_TRUE(names_in(folder_path()).empty());
}

TEST_F(PersistTest, NoReplaceRefusesAnExistingTarget) {
  write_file(folder_path() + "/target", "someone else's");
  ScopedFaults hooks;
  hooks->skip_sleeps();
  EXPECT_EQ(persist("new", false).error(), kImportChanged);
  // An existing target is a final answer and not a sharing failure, so there is no second attempt.
  EXPECT_EQ(guard_calls_, 1);
  EXPECT_EQ(read_file(folder_path() + "/target"), "someone else's");
  EXPECT_EQ(names_in(folder_path()), std::vector<std::string>{"target"});
  // Without a target the same rename creates it.
  fs::remove(folder_path() + "/target");
  ASSERT_TRUE(persist("new", false));
  EXPECT_EQ(read_file(folder_path() + "/target"), "new");
}

TEST_F(PersistTest, GuardRefusalStopsBeforeAnyRename) {
  write_file(folder_path() + "/target", "old");
  ScopedFaults hooks;
  hooks->skip_sleeps();
  // The guard's own error is passed on unchanged, and the temporary is still cleaned up although
  // no rename was tried.
  auto result = persist_with_retry(temporary("new"), "target", true, [] { return fail("IMPORT_FAILED", "import.changed"); });
  EXPECT_EQ(result.error(), kImportChanged);
  EXPECT_EQ(hooks->calls(Op::rename_at), 0);
  EXPECT_EQ(names_in(folder_path()), std::vector<std::string>{"target"});
}

TEST_F(PersistTest, ReplacementKeepsTheTargetsModeAndRefusesAReadOnlyTarget) {
  write_file(folder_path() + "/target", "old");
  fs::permissions(folder_path() + "/target", fs::perms(0640));
  ASSERT_TRUE(persist("new", true));
  // The temporary was created with 0600, so 0640 shows that the mode was taken over from the file
  // being replaced.
  EXPECT_EQ(copy_mode_of(folder_path() + "/target"), 0640u);

  // Players make Config.wtf read-only so that nothing rewrites it.
  fs::permissions(folder_path() + "/target", fs::perms(0444));
  ScopedFaults hooks;
  hooks->skip_sleeps();
  // No fault is injected here. A POSIX rename depends on the folder's permissions and would
  // replace a 0444 file, so the refusal has to come from a check of the target's mode. It counts
  // as EACCES and therefore goes through all seven waits.
  EXPECT_EQ(persist("newer", true).error(), io_error_of(EACCES));
  EXPECT_EQ(hooks->sleeps().size(), 7u);
  EXPECT_EQ(read_file(folder_path() + "/target"), "new");
  EXPECT_EQ(copy_mode_of(folder_path() + "/target"), 0444u);
  EXPECT_EQ(names_in(folder_path()), std::vector<std::string>{"target"});
}

TEST_F(PersistTest, RenameIsFlushedInItsFolder) {
  std::vector<std::string> order;
  ScopedFaults hooks;
  hooks->skip_sleeps();
  // Flushing the folder is what makes a rename durable, so it has to come after the rename; a
  // flush before it would not cover the new entry.
  hooks->before(Aim::call(Op::rename_at), 1, [&] { order.push_back("rename"); })
      .before(Aim::call(Op::flush_directory), 1, [&] { order.push_back("flush"); });
  ASSERT_TRUE(persist("new", true));
  EXPECT_EQ(order, (std::vector<std::string>{"rename", "flush"}));

  // The rename has happened when the flush fails: the error says so, nothing is removed.
  hooks->fail_nth(Op::flush_directory, 1, EIO);
  // An error from persist therefore does not prove that the old target is still there. Callers
  // must look at the file before they assume so.
  EXPECT_EQ(persist("newer", true).error(), io_error_of(EIO));
  EXPECT_EQ(read_file(folder_path() + "/target"), "newer");
  EXPECT_EQ(names_in(folder_path()), std::vector<std::string>{"target"});
}

TEST_F(PersistTest, TemporaryNamesAreDrawnAgainOnAClash) {
  // Random bytes 0 then 1 draw ".varnimport-AAAAAA", then ".varnimport-BBBBBB".
  std::vector<unsigned char> bytes(14, 0);
  // resize keeps the first 14 zero bytes and appends 14 ones.
  bytes.resize(28, 1);
  ScopedFaults hooks;
  hooks->set_random(bytes);
  write_file(folder_path() + "/.varnimport-AAAAAA", "in the way");
  auto file = TemporaryFile::create(folder_, ".varnimport-", 0600);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->name(), ".varnimport-BBBBBB");
  EXPECT_EQ(read_file(folder_path() + "/.varnimport-AAAAAA"), "in the way");
  // The first exclusive create met the existing name and the second succeeded. Exclusive creation
  // is what keeps the file in the way from being overwritten.
  EXPECT_EQ(hooks->calls(Op::create_new_at), 2);

  // Every name taken: no endless drawing.
  hooks->set_random(std::vector<unsigned char>(14, 0));
  // The clash is reported as EEXIST once the attempts are used up.
  EXPECT_EQ(TemporaryFile::create(folder_, ".varnimport-", 0600).error(), io_error_of(EEXIST));
}

// --- install_verified_copy ----------------------------------------------------------------

class InstallTest : public TempDirTest {
 protected:
  // The clock is set before the throttle is made, and then stands still. Unless a test advances it
  // by 500 ms, the throttle does not probe and the client check passes.
  InstallTest() : game(dir / "game") {
    game.file("WTF/Config.wtf", kOld).folder("WTF/Account/ACC/SavedVariables");
    write_file(staged(), kNew);
    faults_->set_monotonic(1'000 * kOneMs).skip_sleeps();
    throttle.emplace(probe, game.root());
  }

  std::string staged() const { return dir / "ops/0.stage"; }
  // Digest and size come from content, not from the staged file, so a test can rewrite the staged
  // file and leave the plan as it was. The expectation is the hash the target must still have, or
  // nullopt if it must not exist.
  Result<void> install(std::string_view relative, const std::optional<std::string>& expectation,
                       const std::string& content = kNew) {
    return install_verified_copy(staged(), game.root(), relative, blake3_hex(content), content.size(), expectation,
                                 *throttle);
  }

  static inline const std::string kOld = "SET gxWindow \"1\"\n";
  static inline const std::string kNew = "SET gxWindow \"0\"\nSET gxMaximize \"1\"\n";
  // Lives as long as the test, so armed faults and counts last until they are used up or reset. It
  // is declared before the throttle and so outlives it.
  testing::ScopedFaults faults_;
  FakeInstallation game;
  FakeSystemProbe probe;
  std::optional<GameCheckThrottle> throttle;  // made once the test clock is set
};

TEST_F(InstallTest, ReplacesAFileThatStillHoldsItsOriginal) {
  fs::permissions(game / "WTF/Config.wtf", fs::perms(0640));
  ASSERT_TRUE(install("WTF/Config.wtf", blake3_hex(kOld)));
  EXPECT_EQ(read_file(game / "WTF/Config.wtf"), kNew);
  EXPECT_EQ(copy_mode_of(game / "WTF/Config.wtf"), 0640u);
  EXPECT_FALSE(has_temporary(game / "WTF"));
}

TEST_F(InstallTest, CreatesANewFileWithTheModeOfAnyNewFile) {
  ASSERT_TRUE(install("WTF/Account/ACC/SavedVariables/New.lua", std::nullopt));
  EXPECT_EQ(read_file(game / "WTF/Account/ACC/SavedVariables/New.lua"), kNew);
  // A plain ofstream gets its mode from the process umask. Comparing with it avoids a fixed mode
  // that would fail under another umask.
  std::ofstream(dir / "plain") << "x";
  EXPECT_EQ(copy_mode_of(game / "WTF/Account/ACC/SavedVariables/New.lua"), copy_mode_of(dir / "plain"));
}

TEST_F(InstallTest, ReplacesTheFileTheGameSeesUnderAnotherSpelling) {
  // The existing entry is matched without regard to case and keeps its spelling. A second file,
  // config.wtf beside Config.wtf, would leave the old settings in place.
  ASSERT_TRUE(install("WTF/config.wtf", blake3_hex(kOld)));
  EXPECT_EQ(names_in(game / "WTF"), (std::vector<std::string>{"Account", "Config.wtf"}));
  EXPECT_EQ(read_file(game / "WTF/Config.wtf"), kNew);
  // A new file into folders found under another spelling.
  ASSERT_TRUE(install("WTF/account/acc/SAVEDVARIABLES/x.lua", std::nullopt));
  EXPECT_EQ(read_file(game / "WTF/Account/ACC/SavedVariables/x.lua"), kNew);
  EXPECT_EQ(names_in(game / "WTF/Account"), std::vector<std::string>{"ACC"});
}

TEST_F(InstallTest, MissingFolderIsNotCreated) {
  // Only the last part of the path may be new; a missing parent folder ends the install with
  // ENOENT.
  EXPECT_EQ(install("WTF/Account/NEW/x.lua", std::nullopt).error(), io_error_of(ENOENT));
  EXPECT_FALSE(fs::exists(game / "WTF/Account/NEW"));
}

TEST_F(InstallTest, TargetThatChangedMeanwhileIsKept) {
  write_file(game / "WTF/Config.wtf", "edited by the player");
  EXPECT_EQ(install("WTF/Config.wtf", blake3_hex(kOld)).error(), kImportChanged);
  EXPECT_EQ(read_file(game / "WTF/Config.wtf"), "edited by the player");
  EXPECT_FALSE(has_temporary(game / "WTF"));

  // A file the import means to create appeared before the guard ran.
  write_file(game / "WTF/Fresh.wtf", "created meanwhile");
  EXPECT_EQ(install("WTF/Fresh.wtf", std::nullopt).error(), kImportChanged);
  EXPECT_EQ(read_file(game / "WTF/Fresh.wtf"), "created meanwhile");
  EXPECT_FALSE(has_temporary(game / "WTF"));
}

TEST_F(InstallTest, FileAppearingJustBeforeTheRenameKeepsItsBytes) {
  // Past the guard, an instant before the no-replace rename.
  faults_->before(Aim::call(Op::rename_no_replace_at), 1, [&] {
    write_file(game / "WTF/Fresh.wtf", "created meanwhile");
  });
  EXPECT_EQ(install("WTF/Fresh.wtf", std::nullopt).error(), kImportChanged);
  EXPECT_EQ(read_file(game / "WTF/Fresh.wtf"), "created meanwhile");
  EXPECT_FALSE(has_temporary(game / "WTF"));
}

TEST_F(InstallTest, SourceOtherThanPlannedInstallsNothing) {
  // One byte too long, then one byte too short, against a plan that still describes kNew.
  for (const std::string& source : {kNew + "x", kNew.substr(1)}) {
    write_file(staged(), source);
    EXPECT_EQ(install("WTF/Config.wtf", blake3_hex(kOld)).error(), kImportChanged);
    EXPECT_EQ(read_file(game / "WTF/Config.wtf"), kOld);
    EXPECT_FALSE(has_temporary(game / "WTF"));
  }
}

TEST_F(InstallTest, GameClientStopsTheReplacement) {
  probe.set_default_installation(ProcessStatus::running);
  // Makes the next check due. Without this step the throttle would not ask the probe and the
  // install would go through.
  faults_->advance_monotonic(500 * kOneMs);
  EXPECT_EQ(install("WTF/Config.wtf", blake3_hex(kOld)).error(), AppError("IMPORT_FAILED", "import.running"));
  EXPECT_EQ(read_file(game / "WTF/Config.wtf"), kOld);
  EXPECT_FALSE(has_temporary(game / "WTF"));
}

TEST_F(InstallTest, GameClientStartedDuringTheCopyIsCaughtByTheGuard) {
  // The client's state changes when the temporary is created. By then 600 ms have passed since the
  // throttle was made, so the guard before the rename has to probe again and meets "unknown".
  faults_->before(Aim::call(Op::create_new_at), 1, [&] {
    probe.set_default_installation(ProcessStatus::unknown);
    faults_->advance_monotonic(600 * kOneMs);
  });
  EXPECT_EQ(install("WTF/Config.wtf", blake3_hex(kOld)).error(), AppError("IMPORT_FAILED", "import.processUnknown"));
  EXPECT_EQ(read_file(game / "WTF/Config.wtf"), kOld);
  EXPECT_FALSE(has_temporary(game / "WTF"));
}

TEST_F(InstallTest, LinkSwappedInBeforeTheRenameIsNeverWrittenThrough) {
  testing::make_dirs(dir / "outside");
  const std::string folder = game / "WTF/Account/ACC/SavedVariables";
  // After the guard's checks, at the rename itself: the checked folder moves away and a link
  // to a folder outside the installation takes its name.
  faults_->before(Aim::call(Op::rename_no_replace_at), 1, [&] {
    fs::rename(folder, game / "WTF/Account/ACC/Moved");
    fs::create_directory_symlink(dir / "outside", folder);
  });
  auto result = install("WTF/Account/ACC/SavedVariables/x.lua", std::nullopt);
  // The install reports an unsafe path although the rename itself succeeded, because the path no
  // longer leads to the folder that was checked.
  EXPECT_EQ(result.error(), AppError("IMPORT_FAILED", "import.unsafePath")
                                .with_context("WTF/Account/ACC/SavedVariables/x.lua"));
  EXPECT_TRUE(names_in(dir / "outside").empty());
  // The rename works on the folder that was opened earlier and not on its name, so the file
  // follows the moved folder and nothing reaches the link's target.
  EXPECT_EQ(read_file(game / "WTF/Account/ACC/Moved/x.lua"), kNew);
}

TEST_F(InstallTest, ContentThatDoesNotVerifyIsNotInstalled) {
  // The temporary is damaged between the copy and its check (its first positioned read).
  faults_->before(Aim::call(Op::read), 3, [&] {
    for (const std::string& name : names_in(game / "WTF")) {
      // The damaged content has the same length as kNew, so comparing sizes would not find it; the
      // hash has to.
      if (name.starts_with(".varnimport-")) write_file(game / ("WTF/" + name), std::string(kNew.size(), '?'));
    }
  });
  EXPECT_EQ(install("WTF/Config.wtf", blake3_hex(kOld)).error(), kVerifyFailed);
  EXPECT_EQ(read_file(game / "WTF/Config.wtf"), kOld);
  EXPECT_FALSE(has_temporary(game / "WTF"));
}

TEST_F(InstallTest, TargetNotHoldingTheNewContentAfterTheRenameFails) {
  // Overwritten right after the rename, before the folder's flush.
  faults_->before(Aim::call(Op::flush_directory), 1, [&] {
    write_file(game / "WTF/Config.wtf", "overwritten");
  });
  // The rename is already done at this point, so the failure reports a wrong target and does not
  // mean that the old content is back.
  EXPECT_EQ(install("WTF/Config.wtf", blake3_hex(kOld)).error(), kVerifyFailed);
  EXPECT_FALSE(has_temporary(game / "WTF"));
}

TEST_F(InstallTest, FaultsAtEveryStepLeaveTheTargetAndNoTemporary) {
  // The rows follow the install from creating the temporary through writing, flushing and setting
  // the mode to the rename. The rename row uses EIO because a single EACCES or EBUSY would be
  // retried and the install would then succeed.
  const struct {
    Op op;
    int err;
    AppError expected;
  } cases[] = {
      {Op::create_new_at, EACCES, io_error_of(EACCES)},
      {Op::create_new_at, ENOSPC, AppError("IMPORT_FAILED", "import.noSpace")},
      {Op::write, ENOSPC, AppError("IMPORT_FAILED", "import.noSpace")},
      {Op::fsync, EIO, io_error_of(EIO)},
      {Op::chmod, EPERM, io_error_of(EPERM)},
      {Op::rename_at, EIO, io_error_of(EIO)},
  };
  for (const auto& c : cases) {
    faults_->fail_nth(c.op, 1, c.err);
    EXPECT_EQ(install("WTF/Config.wtf", blake3_hex(kOld)).error(), c.expected) << platform::op_name(c.op);
    // No row may install anything, since the following rows again expect the target to hold kOld.
    EXPECT_EQ(read_file(game / "WTF/Config.wtf"), kOld);
    EXPECT_FALSE(has_temporary(game / "WTF")) << platform::op_name(c.op);
    // faults_ is shared by all rows, so its counts are cleared before the next fault is armed.
    faults_->reset_counts();
  }
}

}  // namespace
}  // namespace varnwick
