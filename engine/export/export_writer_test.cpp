/*
 * Runs the archive writer and its publishing front end against a fake installation in a temporary
 * folder, and checks both the bytes left on disk and the error returned. The first fixture calls
 * write_archive directly with two temporary files it makes itself, so its tests read the
 * unpublished archive by its temporary name. The second fixture calls run_export_write and looks
 * at what remains in the destination folder. Both share the same scripted hooks, which supply the
 * free space, count writes and can refuse one, while progress callbacks are used to change files
 * or cancel in the middle of a run. Temporary names are created exclusively, so tests that write
 * repeatedly with the first fixture empty the output folder in between.
 */
#include "engine/export/export_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/archive/archive_header.h"
#include "engine/archive/archive_reader.h"
#include "engine/archive/blake3_hash.h"
#include "tests/support/archive_builder.h"
#include "tests/support/fault_injection.h"
#include "tests/support/file_times.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/sample_bytes.h"
#include "tests/support/temp_dir.h"

namespace varnwick {
namespace {

using ::testing::ElementsAre;
using testing::FakeInstallation;
using testing::names_in;
using testing::TempDir;

// Hooks with a scripted volume and a script to run before each source open and each write.
class ScriptedHooks final : public IoHooks {
 public:
  platform::OsResult<std::uint64_t> available_space(const platform::DirHandle&, const std::string& path) override {
    // Recorded before the scripted error is considered, so a query that fails still counts as
    // asked.
    space_asked.push_back(path);
    if (space_error) return std::unexpected(platform::OsError{*space_error});
    return space;
  }
  platform::OsResult<void> before_open(const std::string& path, std::string_view phase) override {
    if (on_open) on_open(path, phase);
    return {};
  }
  platform::OsResult<void> before_write(std::size_t length) override {
    // Counted before the comparison, so the first write is number 1 and the default fail_write_at
    // of 0 never matches. The count runs on across exports until a test sets it back to 0.
    ++writes;
    if (fail_write_at == writes) return std::unexpected(platform::OsError{write_error});
    (void)length;
    return {};
  }

  // 1 TiB free by default, so space plays no part unless a test lowers it.
  std::uint64_t space = 1ull << 40;
  std::optional<int> space_error;
  std::vector<std::string> space_asked;
  std::function<void(const std::string&, std::string_view)> on_open;
  int writes = 0;
  int fail_write_at = 0;
  int write_error = EIO;
};

// A copy of one progress update that owns its stage name, so it can be kept after the callback
// returns and compared as a whole.
struct Stage {
  std::string stage;
  std::uint64_t completed_bytes, total_bytes, completed_files, total_files;
  bool operator==(const Stage&) const = default;
};

// Fixture for write_archive alone: nothing is renamed here, so the result stays under the
// archive's temporary name.
class ArchiveWriterTest : public ::testing::Test {
 protected:
  // The files cover different compression cases: long repetitive text, noise that hardly shrinks,
  // an empty file and two tiny ones.
  ArchiveWriterTest() : install(dir / "_retail_") {
    install.addon("Foo")
        .addon_file("Foo", "big.lua", testing::repetitive_text(400'000))
        .addon_file("Foo", "noise.bin", testing::pseudo_random_bytes(200'000, 3))
        .file("WTF/empty.txt", "")
        .config_wtf("SET a 1")
        .account_saved_variables("ALICE", "Foo.lua", "FooDB = {}");
    // Five seconds before the epoch, a time the plan does not carry: the first test expects the
    // entry's modified_ns to be nullopt.
    testing::set_modified_time(install / "WTF/empty.txt", -5);
    testing::make_dirs(dir / "out");
  }

  ExportPlan plan_of(ExportMode mode = ExportMode::full) {
    Selection selection;
    selection.mode = mode;
    auto made = plan_export(install.root(), selection, cancel, {});
    EXPECT_TRUE(made) << made.error().diagnostic();
    return std::move(*made);
  }

  // Stands in for what run_export_write does before the writer: pins the folder, creates both
  // temporary files and adds up the planned sizes. The creation refuses an existing name, so "out"
  // must hold neither file when this is called again.
  Result<WrittenArchive> write(const ExportPlan& plan) {
    auto folder = platform::pin_directory(dir / "out");
    EXPECT_TRUE(folder);
    auto body_fd = platform::create_new_at(*folder, ".varnwick-body000.partial");
    auto archive_fd = platform::create_new_at(*folder, ".varnwick-arch000.partial");
    EXPECT_TRUE(body_fd && archive_fd);
    body = ExportTempFile{std::move(*body_fd), ".varnwick-body000.partial"};
    archive = ExportTempFile{std::move(*archive_fd), ".varnwick-arch000.partial"};
    std::uint64_t total = 0;
    // Taken from the plan and not from the disk, because the job's total is defined as the sum of
    // the planned sizes.
    for (const PlannedFile& file : plan.files) total += file.size;
    stages.clear();
    const std::string destination = dir / "out";
    const std::string final_path = dir / "out/x.varnwick";
    ProgressReporter progress = [this](const ProgressUpdate& u) {
      // The test's callback runs inside the writer's own call, so a file it changes or a cancel it
      // raises takes effect between two steps of the export.
      if (on_progress) on_progress(u);
      stages.push_back(Stage{std::string(u.stage), u.completed_bytes, u.total_bytes, u.completed_files, u.total_files});
    };
    // The job only borrows, so the folder, paths and reporter above are locals that outlive the
    // call. final_path is not created; it comes back as the path of the result.
    ArchiveWriteJob job{plan, cancel, hooks, progress, total, body, *folder, destination, archive, final_path};
    return write_archive(job);
  }

  std::string archive_bytes() { return testing::read_file(dir / "out/.varnwick-arch000.partial"); }

  // The stages in the order first reported, each once.
  std::vector<std::string> stage_names() const {
    std::vector<std::string> names;
    for (const Stage& s : stages) {
      // Compares with the last name only, so a stage that came back after another one would be
      // listed twice and fail the order check.
      if (names.empty() || names.back() != s.stage) names.push_back(s.stage);
    }
    return names;
  }

  TempDir dir;
  FakeInstallation install;
  CancelFlag cancel;
  ScriptedHooks hooks;
  ExportTempFile body;
  ExportTempFile archive;
  std::vector<Stage> stages;
  std::function<void(const ProgressUpdate&)> on_progress;
};

TEST_F(ArchiveWriterTest, WritesAVerifiedArchiveOfThePlan) {
  testing::ScopedFaults faults;
  // The clock is fixed in nanoseconds and the manifest keeps whole milliseconds:
  // 1'718'000'000'123'456'789 becomes 1'718'000'000'123, with the rest cut off.
  faults->set_realtime(1'718'000'000'123'456'789ULL);
  ExportPlan plan = plan_of();
  auto written = write(plan);
  ASSERT_TRUE(written) << written.error().diagnostic();
  const std::string bytes = archive_bytes();

  auto opened = read_archive_header(dir / "out/.varnwick-arch000.partial");
  ASSERT_TRUE(opened) << opened.error().diagnostic();
  const Manifest& m = opened->manifest;
  EXPECT_EQ(m.created_ms, 1'718'000'000'123u);
  EXPECT_EQ(m.mode, ExportMode::full);
  EXPECT_EQ(m.source, plan.source);
  EXPECT_EQ(m.inventory, plan.inventory);
  ASSERT_EQ(m.entries.size(), plan.files.size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < m.entries.size(); ++i) {
    const Entry& e = m.entries[i];
    // The expected size and digest come from the source file itself, independently of what the
    // writer recorded.
    const std::string content = testing::read_file(install / e.path);
    EXPECT_EQ(e.path, plan.files[i].path);
    EXPECT_EQ(e.size, content.size());
    EXPECT_EQ(e.modified_ns, plan.files[i].modified_ns);
    EXPECT_EQ(e.blake3, blake3_hex(content));
    // One context served every file, yet each frame is what a fresh context makes.
    EXPECT_TRUE(bytes.substr(opened->body_offset + e.offset, e.compressed_size) == testing::archive_frame(content))
        << e.path;
    total += e.size;
  }
  const Entry& empty = m.entries.back();
  EXPECT_EQ(empty.path, "WTF/empty.txt");
  EXPECT_EQ(empty.modified_ns, std::nullopt);
  // Even a file of no bytes gets a zstd frame of its own, so its compressed size is not zero.
  EXPECT_GT(empty.compressed_size, 0u);

  EXPECT_EQ(*written, (WrittenArchive{dir / "out/x.varnwick", opened->manifest_hash, total, bytes.size(),
                                      plan.files.size(), 1'718'000'000'123u}));
  EXPECT_THAT(stage_names(), ElementsAre("export.hashing", "export.compressing", "export.assembling",
                                         "export.verifying", "export.rechecking"));
  const std::uint64_t n = plan.files.size();
  // The last update must show the full totals, in bytes as well as in files.
  EXPECT_EQ(stages.back(), (Stage{"export.rechecking", total, total, n, n}));
  // The space asked for is that of the destination folder.
  EXPECT_THAT(hooks.space_asked, ElementsAre(dir / "out"));
}

TEST_F(ArchiveWriterTest, InventoryArchiveIsHeaderAndManifestOnly) {
  ExportPlan plan = plan_of(ExportMode::inventory);
  auto written = write(plan);
  ASSERT_TRUE(written) << written.error().diagnostic();
  const std::string bytes = archive_bytes();
  auto header = decode_archive_header(std::span<const char, 48>(bytes.data(), 48));
  // With no planned files there is no body, so the length is the 48 header bytes plus the manifest
  // length the header states.
  EXPECT_EQ(written->archive_bytes, 48 + header.manifest_length);
  EXPECT_EQ(bytes.size(), written->archive_bytes);
  EXPECT_EQ(written->file_count, 0u);
  for (const Stage& s : stages) EXPECT_NE(s.stage, "export.assembling");
}

// Changes made while the export runs, each at the moment the writer opens a file of a pass
// (or, for the tree's shape, while it verifies, before it plans again).
TEST_F(ArchiveWriterTest, SourceThatChangesBetweenPassesFailsTheExport) {
  const std::string path = "WTF/Account/ALICE/SavedVariables/Foo.lua";
  const std::string full = install / path;
  // Other bytes of the same length and time, written into the same file.
  auto rewrite = [&] {
    // The time is read before the write below changes it, so that it can be put back afterwards.
    auto info = platform::lstat(full);
    int fd = ::open(full.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // "BarDB = {}" has the same 10 bytes as "FooDB = {}", and the file is opened without
    // truncation. Size and time therefore still match the plan, and only a digest can tell the
    // difference.
    ASSERT_EQ(::pwrite(fd, "BarDB = {}", 10, 0), 10);
    ::close(fd);
    // Splits nanoseconds into seconds and remainder: 1'718'000'000'123'456'789 gives 1'718'000'000
    // and 123'456'789.
    testing::set_modified_time(full, static_cast<std::int64_t>(*info->modified_ns / 1'000'000'000),
                               static_cast<std::int64_t>(*info->modified_ns % 1'000'000'000));
  };
  struct Case {
    std::string name;
    std::string_view when;  // a phase of the source reader or a progress stage
    std::function<void()> change;
    AppError error;
  };
  // A change found in one file carries that file's path as context; a difference found by the
  // second planning carries none.
  const AppError changed("SOURCE_CHANGED", "export.sourceChanged");
  const Case cases[] = {
      {"bytes before compressing", kPhaseCompressing, rewrite, changed.with_context(path)},
      {"bytes before rechecking", kPhaseRechecking, rewrite, changed.with_context(path)},
      {"a new file while verifying", "export.verifying", [&] { install.file("WTF/new.txt", "n"); }, changed},
      {"a file removed while verifying", "export.verifying",
       [&] { std::filesystem::remove(install / "WTF/Config.wtf"); }, changed},
      {"a file grown before compressing", kPhaseCompressing, [&] { testing::write_file(full, "FooDB = {1}"); },
       changed.with_context(path)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir / "out");
    testing::make_dirs(dir / "out");
    // Rebuilds WTF from nothing, so that a file added, removed or altered by the previous case
    // does not reach this one's plan.
    install.remove("WTF").folder("WTF").config_wtf("SET a 1").account_saved_variables("ALICE", "Foo.lua", "FooDB = {}");
    ExportPlan plan = plan_of();
    bool done = false;
    auto trigger = [&](std::string_view when) {
      // Fires once, at the first open or update that carries the awaited name. Source phases and
      // progress stages both come through here, so a case can name either. For the phases this may
      // be the open of an earlier file, which is still ahead of Foo.lua's turn in that pass.
      if (when == c.when && !done) {
        done = true;
        c.change();
      }
    };
    hooks.on_open = [&](const std::string&, std::string_view phase) { trigger(phase); };
    on_progress = [&](const ProgressUpdate& u) { trigger(u.stage); };
    auto written = write(plan);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), c.error);
  }
}

TEST_F(ArchiveWriterTest, SecondSpaceCheckWantsBodyManifestAndEightMebibytes) {
  testing::ScopedFaults faults;
  // A fixed clock makes every run write the same manifest, so the size measured from the first
  // archive holds for the later ones.
  faults->set_realtime(1'718'000'000'000'000'000ULL);
  ExportPlan plan = plan_of();
  ASSERT_TRUE(write(plan));
  const std::string bytes = archive_bytes();
  // The margin already includes the 48 header bytes, so they are taken off the archive's size
  // first. An archive of 1000 bytes needs 952 + 8'388'656 = 8'389'608 bytes, which is its own
  // length plus 8 MiB.
  const std::uint64_t needed = bytes.size() - 48 + kArchiveSpaceMargin;
  // The exact need must pass and one byte less must fail, which pins the comparison as "at least".
  for (std::uint64_t space : {needed, needed - 1}) {
    std::filesystem::remove_all(dir / "out");
    testing::make_dirs(dir / "out");
    hooks.space = space;
    auto written = write(plan);
    if (space == needed) {
      EXPECT_TRUE(written) << written.error().diagnostic();
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), AppError("NO_SPACE", "export.noSpace"));
      // Still empty, because the check comes before the header is written.
      EXPECT_EQ(std::filesystem::file_size(dir / "out/.varnwick-arch000.partial"), 0u);
    }
  }
  std::filesystem::remove_all(dir / "out");
  testing::make_dirs(dir / "out");
  // An unanswered space query ends the export as an I/O error; it is taken neither as enough space
  // nor as too little.
  hooks.space_error = EIO;
  auto unknown = write(plan);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), AppError("EXPORT_IO", "export.io"));
}

TEST_F(ArchiveWriterTest, ManifestLimitIsThirtyTwoMebibytes) {
  ExportPlan plan = plan_of(ExportMode::inventory);
  // An empty inventory gives the length of everything else in the manifest, from which the padding
  // below is worked out.
  plan.inventory = "";
  (void)write(plan);  // the second planning finds another inventory; the archive stays written
  const std::string bytes = archive_bytes();
  ASSERT_GE(bytes.size(), 48u);
  const std::uint64_t bare = decode_archive_header(std::span<const char, 48>(bytes.data(), 48)).manifest_length;
  for (std::uint64_t length : {kMaxManifestLength, kMaxManifestLength + 1}) {
    std::filesystem::remove_all(dir / "out");
    testing::make_dirs(dir / "out");
    // Each 'a' adds one byte to the manifest. If the bare manifest took 432 bytes, 33'554'000
    // letters would bring it to exactly 33'554'432, the limit.
    plan.inventory = std::string(length - bare, 'a');
    auto written = write(plan);
    ASSERT_FALSE(written);
    if (length == kMaxManifestLength) {
      // Written and verified; only the second planning, which finds the real inventory, differs.
      EXPECT_EQ(written.error(), AppError("SOURCE_CHANGED", "export.sourceChanged"));
      EXPECT_EQ(std::filesystem::file_size(dir / "out/.varnwick-arch000.partial"), 48 + length);
    } else {
      // One byte over is refused by the limit itself, before the second planning could report its
      // own difference.
      EXPECT_EQ(written.error(), AppError("EXPORT_LIMIT", "export.limit"));
    }
  }
}

TEST_F(ArchiveWriterTest, RefusedWritesAreTheExportsIoErrors) {
  ExportPlan plan = plan_of();
  ASSERT_TRUE(write(plan));
  // The undisturbed run tells how many writes an export makes; the loop then refuses each of them
  // in turn.
  const int all_writes = hooks.writes;
  // Keeps the loop from passing on a handful of writes, should the hook no longer be called for
  // each one.
  ASSERT_GT(all_writes, 8);
  for (int at = 1; at <= all_writes; ++at) {
    for (int err : {ENOSPC, EIO, EACCES}) {
      std::filesystem::remove_all(dir / "out");
      testing::make_dirs(dir / "out");
      // The counter must restart with every export, or the chosen write number would already be
      // behind it.
      hooks.writes = 0;
      hooks.fail_write_at = at;
      hooks.write_error = err;
      auto written = write(plan);
      ASSERT_FALSE(written) << at;
      // Only a full disk has a code of its own; EACCES is reported like EIO.
      EXPECT_EQ(written.error().code(), err == ENOSPC ? "NO_SPACE" : "EXPORT_IO") << at;
    }
  }
}

TEST_F(ArchiveWriterTest, CancelledAtAnyStage) {
  ExportPlan plan = plan_of();
  for (std::string_view stage : {"export.hashing", "export.compressing", "export.assembling", "export.verifying",
                                 "export.rechecking"}) {
    SCOPED_TRACE(stage);
    std::filesystem::remove_all(dir / "out");
    testing::make_dirs(dir / "out");
    // A fresh flag for each stage, since the previous round left it cancelled.
    cancel = CancelFlag();
    on_progress = [&](const ProgressUpdate& u) {
      // Raised from within the stage's own update, so the writer has to test the flag again after
      // reporting, even in the last stage.
      if (u.stage == stage) cancel.cancel();
    };
    auto written = write(plan);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), AppError("CANCELLED", "export.cancelled"));
  }
}

// --- run_export_write: the destination checked again, the space estimated, the temporary files
// written, verified, cleaned up or published, under every fault the disk can answer.

class ExportWriteTest : public ::testing::Test {
 protected:
  // Fixture for the whole path from destination check to publishing. The plan is made once here,
  // and keep.txt plays the part of a stranger's file that no outcome may touch.
  ExportWriteTest() : install(dir / "_retail_") {
    install.addon("Foo")
        .addon_file("Foo", "data.lua", testing::repetitive_text(50'000))
        .config_wtf("SET a 1")
        .account_saved_variables("ALICE", "Foo.lua", "FooDB = {}");
    testing::make_dirs(dir / "out");
    testing::write_file(dir / "out/keep.txt", "not ours");
    Selection selection;
    auto made = plan_export(install.root(), selection, CancelFlag(), {});
    EXPECT_TRUE(made) << made.error().diagnostic();
    plan = std::move(*made);
  }

  // Passes the reporter and hooks to the overload meant for tests; without arguments no
  // installation is configured, leaving the plan's own root as the only forbidden one.
  Result<WrittenArchive> run(const std::vector<std::string>& roots = {}) {
    updates.clear();
    ProgressReporter progress = [this](const ProgressUpdate& u) {
      updates.push_back(u);
      if (on_progress) on_progress(u);
    };
    return run_export_write(plan, final_path, roots, cancel, progress, hooks);
  }

  // What is in the destination folder besides the file that was there before.
  std::vector<std::string> ours() const {
    std::vector<std::string> names = names_in(dir / "out");
    std::erase(names, "keep.txt");
    return names;
  }

  // Opens the archive anew by its published name, apart from the descriptor the writer verified
  // through.
  bool final_verifies() const { return verify_archive(final_path, CancelFlag(), {}).has_value(); }

  TempDir dir;
  FakeInstallation install;
  ExportPlan plan;
  std::string final_path = dir / "out/x.varnwick";
  CancelFlag cancel;
  ScriptedHooks hooks;  // a volume of `space` free bytes, no veto
  std::vector<ProgressUpdate> updates;
  std::function<void(const ProgressUpdate&)> on_progress;
};

TEST_F(ExportWriteTest, PublishesTheVerifiedArchiveAndNothingElse) {
  auto written = run();
  ASSERT_TRUE(written) << written.error().diagnostic();
  EXPECT_EQ(written->path, final_path);
  EXPECT_EQ(written->file_count, plan.files.size());
  EXPECT_THAT(ours(), ElementsAre("x.varnwick"));
  EXPECT_TRUE(final_verifies());
  EXPECT_EQ(std::filesystem::file_size(final_path), written->archive_bytes);
  struct stat st {};
  ASSERT_EQ(::stat(final_path.c_str(), &st), 0);
  // The mask drops the file type bits. The published archive is writable by its owner and readable
  // by everyone.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_FALSE(updates.empty());
  const ProgressUpdate& last = updates.back();
  EXPECT_EQ(last.stage, "export.publishing");
  // By the time of this stage a cancel no longer has any effect, and the update has to say so.
  EXPECT_FALSE(last.cancellable);
  EXPECT_EQ(last.completed_bytes, written->archive_bytes);
  EXPECT_EQ(last.total_files, written->file_count);
  EXPECT_EQ(testing::read_file(dir / "out/keep.txt"), "not ours");
}

TEST_F(ExportWriteTest, DestinationInsideTheSourceOrAConfiguredInstallationIsRefused) {
  // Inside the plan's own root, which is refused although no configured roots are passed.
  final_path = install / "WTF/x.varnwick";
  auto own_root = run();
  ASSERT_FALSE(own_root);
  EXPECT_EQ(own_root.error(), AppError("EXPORT_INSIDE_GAME", "export.insideGame"));

  // This installation lies outside the exported one, so only the configured roots can rule it out.
  FakeInstallation other(dir / "out/_classic_");
  final_path = other / "x.varnwick";
  auto configured = run({other.root()});
  ASSERT_FALSE(configured);
  EXPECT_EQ(configured.error(), AppError("EXPORT_INSIDE_GAME", "export.insideGame"));
  // Just the installation's own folders: the refusal came before a temporary file was made there.
  EXPECT_THAT(names_in(other.root()), ElementsAre("Interface", "WTF"));
}

TEST_F(ExportWriteTest, FirstSpaceCheckComesBeforeAnyFile) {
  // An empty plan in inventory mode leaves the estimate at its smallest, 64 MiB, and agrees with
  // what the second planning finds in that mode.
  plan.files.clear();
  plan.selection.mode = ExportMode::inventory;
  hooks.space = (64ull << 20) - 1;
  auto short_of_space = run();
  ASSERT_FALSE(short_of_space);
  EXPECT_EQ(short_of_space.error(), AppError("NO_SPACE", "export.noSpace"));
  // No temporary file either, so the estimate was tested before anything was created.
  EXPECT_TRUE(ours().empty());
  // The second check wants less than the first, so exactly the first's need is enough.
  hooks.space = 64ull << 20;
  auto exact = run();
  ASSERT_TRUE(exact) << exact.error().diagnostic();
  EXPECT_EQ(exact->file_count, 0u);
  EXPECT_TRUE(final_verifies());
}

TEST_F(ExportWriteTest, AFileThatAppearsUnderTheNameKeepsItsBytes) {
  on_progress = [&](const ProgressUpdate& u) {
    // By now the destination has been checked and found free, so only the rename that refuses to
    // replace can notice the new file. The existence test makes the write happen once.
    if (u.stage == "export.verifying" && !std::filesystem::exists(final_path)) {
      testing::write_file(final_path, "someone else's");
    }
  };
  auto written = run();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), AppError("EXPORT_DESTINATION", "export.destination"));
  EXPECT_EQ(testing::read_file(final_path), "someone else's");
  // The stranger's file alone: both temporary files were removed after the refused rename.
  EXPECT_THAT(ours(), ElementsAre("x.varnwick"));
}

TEST_F(ExportWriteTest, CancelledWhileWritingLeavesNothing) {
  on_progress = [&](const ProgressUpdate& u) {
    if (u.stage == "export.compressing") cancel.cancel();
  };
  auto written = run();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), AppError("CANCELLED", "export.cancelled"));
  EXPECT_TRUE(ours().empty());

  // The flag is still set from the first run, so this one must end at the test made before
  // writing.
  auto before = run();
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), AppError("CANCELLED", "export.cancelled"));
}

// Where the file system has no no-replace rename, a link publishes the archive and an unlink
// removes the temporary name; an unlink that fails then still leaves a published archive.
TEST_F(ExportWriteTest, ArchivePublishedByTheLinkIsReportedPublished) {
  // The random bytes are the same in both rounds, and the failing round leaves its temporary name
  // behind. Running it last keeps that name from being asked for again while it exists.
  for (bool unlink_fails : {false, true}) {
    SCOPED_TRACE(unlink_fails);
    std::filesystem::remove(final_path);
    testing::ScopedFaults faults;
    std::vector<unsigned char> bytes(14, 0);  // body ".varnwick-AAAAAA.partial"
    // Appends 14 ones after the 14 zeros, so the first name drawn is all A and the second all B.
    bytes.resize(28, 1);                      // archive ".varnwick-BBBBBB.partial"
    faults->set_random(bytes);
    const std::string temp = ".varnwick-BBBBBB.partial";
    // The link lands; the kernel's rename then finds the name taken, as after a link + a
    // failed unlink.
    faults->before(testing::Aim::call(platform::Op::renameat2), 1, [&] {
      // Both names now lead to the same file. The rename fails because the name is taken, yet what
      // stands there is the export's own archive, so the result must be success.
      std::filesystem::create_hard_link(dir / ("out/" + temp), final_path);
    });
    // Aimed at the archive's temporary name only; the body file can still be removed.
    if (unlink_fails) faults->fail_from(testing::Aim::call(platform::Op::unlink_at, temp), 1, EIO);
    auto written = run();
    ASSERT_TRUE(written) << written.error().diagnostic();
    EXPECT_TRUE(final_verifies());
    if (unlink_fails) {
      // The one case here where a temporary file stays and the export still succeeds, since the
      // archive is already published.
      EXPECT_THAT(ours(), ElementsAre(temp, "x.varnwick"));
    } else {
      EXPECT_THAT(ours(), ElementsAre("x.varnwick"));
    }
  }
}

// Every open, write, flush, rename and unlink of an export, failed in turn with each of three
// errors: the export fails with the error's code (a clean-up failure as "EXPORT_CLEANUP"),
// nothing stands under the archive's name unless it was published whole, temporary files stay
// only when their removal failed, and the foreign file keeps its bytes.
TEST_F(ExportWriteTest, EveryFaultOfTheDiskEndsTheExportCleanly) {
  using platform::Op;
  const Op ops[] = {Op::create_new_at, Op::write, Op::fsync, Op::chmod, Op::rename_no_replace_at,
                    Op::unlink_at, Op::flush_directory, Op::open_read_beneath, Op::open_directory_beneath,
                    Op::pin_directory, Op::open_read};
  std::map<Op, int> counts;
  {
    testing::ScopedFaults faults;
    ASSERT_TRUE(run());
    // Counts from a run without faults, so that each call made by a normal export gets its turn to
    // fail.
    for (Op op : ops) counts[op] = faults->calls(op);
  }
  int runs = 0;
  for (Op op : ops) {
    // An operation the export no longer uses would otherwise be skipped without notice.
    ASSERT_GT(counts[op], 0) << platform::op_name(op);
    for (int nth = 1; nth <= counts[op]; ++nth) {
      for (int err : {ENOSPC, EIO, EACCES}) {
        SCOPED_TRACE(std::string(platform::op_name(op)) + " #" + std::to_string(nth) + " errno " +
                     std::to_string(err));
        std::filesystem::remove_all(dir / "out");
        testing::make_dirs(dir / "out");
        testing::write_file(dir / "out/keep.txt", "not ours");
        // The lambda ends the life of the injected fault before the checks below, which read and
        // verify files themselves.
        Result<WrittenArchive> written = [&] {
          testing::ScopedFaults faults;
          faults->fail_nth(op, nth, err);
          return run();
        }();
        ++runs;
        EXPECT_EQ(testing::read_file(dir / "out/keep.txt"), "not ours");
        std::vector<std::string> left = ours();
        const bool published = std::find(left.begin(), left.end(), "x.varnwick") != left.end();
        std::erase(left, "x.varnwick");
        if (published) {
          EXPECT_TRUE(final_verifies());
        }
        // A fault may be survived, but success is then accepted only with the archive published
        // and no temporary file left.
        if (written) {
          EXPECT_TRUE(published);
          EXPECT_TRUE(left.empty());
          continue;
        }
        const std::string_view code = written.error().code();
        // A temporary file may remain only if the error says so; the clean-up error takes the
        // place of the one that ended the export.
        if (!left.empty()) {
          EXPECT_EQ(code, "EXPORT_CLEANUP");
        }
        for (const std::string& name : left) {
          // 24 is the length of the pattern: 10 for ".varnwick-", 6 random characters and 8 for
          // ".partial".
          EXPECT_TRUE(name.starts_with(".varnwick-") && name.ends_with(".partial") && name.size() == 24) << name;
        }
        // Only the flushes after the rename can fail an export that is already published.
        if (published) {
          EXPECT_TRUE(op == Op::fsync || op == Op::flush_directory);
        }
        switch (op) {
          case Op::unlink_at:
            // Whatever errno the removal met, even ENOSPC, the code stays that of the clean-up.
            EXPECT_EQ(code, "EXPORT_CLEANUP");
            break;
          case Op::create_new_at:
          case Op::write:
          case Op::fsync:
          case Op::chmod:
          case Op::rename_no_replace_at:
          case Op::flush_directory:
            EXPECT_EQ(code, err == ENOSPC ? "NO_SPACE" : "EXPORT_IO");
            break;
          default:
            break;  // a source or folder that cannot be opened has the reader's own codes
        }
      }
    }
  }
  // Guards against a loop that hardly ran. Eleven operations called once each would give only 33
  // runs with three errors, so passing takes at least 21 counted calls.
  EXPECT_GT(runs, 60);
}

}  // namespace
}  // namespace varnwick
