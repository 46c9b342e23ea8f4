// run_export_write: the destination checked again, the space estimated, the temporary files
// written, verified, cleaned up or published, under every fault the disk can answer.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/archive/archive_reader.h"
#include "engine/export/export_destination.h"
#include "tests/support/fault_injection.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/sample_bytes.h"
#include "tests/support/temp_dir.h"

namespace varnwick {
namespace {

using ::testing::ElementsAre;
using testing::FakeInstallation;
using testing::names_in;
using testing::TempDir;

class VolumeHooks final : public IoHooks {
 public:
  platform::OsResult<std::uint64_t> available_space(const platform::DirHandle&, const std::string&) override {
    return space;
  }
  platform::OsResult<void> before_open(const std::string&, std::string_view) override { return {}; }
  platform::OsResult<void> before_write(std::size_t) override { return {}; }
  std::uint64_t space = 1ull << 40;
};

class ExportWriteTest : public ::testing::Test {
 protected:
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

  bool final_verifies() const { return verify_archive(final_path, CancelFlag(), {}).has_value(); }

  TempDir dir;
  FakeInstallation install;
  ExportPlan plan;
  std::string final_path = dir / "out/x.varnwick";
  CancelFlag cancel;
  VolumeHooks hooks;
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
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_FALSE(updates.empty());
  const ProgressUpdate& last = updates.back();
  EXPECT_EQ(last.stage, "export.publishing");
  EXPECT_FALSE(last.cancellable);
  EXPECT_EQ(last.completed_bytes, written->archive_bytes);
  EXPECT_EQ(last.total_files, written->file_count);
  EXPECT_EQ(testing::read_file(dir / "out/keep.txt"), "not ours");
}

TEST_F(ExportWriteTest, DestinationInsideTheSourceOrAConfiguredInstallationIsRefused) {
  final_path = install / "WTF/x.varnwick";
  auto own_root = run();
  ASSERT_FALSE(own_root);
  EXPECT_EQ(own_root.error(), AppError("EXPORT_INSIDE_GAME", "export.insideGame"));

  FakeInstallation other(dir / "out/_classic_");
  final_path = other / "x.varnwick";
  auto configured = run({other.root()});
  ASSERT_FALSE(configured);
  EXPECT_EQ(configured.error(), AppError("EXPORT_INSIDE_GAME", "export.insideGame"));
  EXPECT_THAT(names_in(other.root()), ElementsAre("Interface", "WTF"));
}

TEST_F(ExportWriteTest, FirstSpaceCheckComesBeforeAnyFile) {
  plan.files.clear();
  plan.selection.mode = ExportMode::inventory;
  hooks.space = (64ull << 20) - 1;
  auto short_of_space = run();
  ASSERT_FALSE(short_of_space);
  EXPECT_EQ(short_of_space.error(), AppError("NO_SPACE", "export.noSpace"));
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
    if (u.stage == "export.verifying" && !std::filesystem::exists(final_path)) {
      testing::write_file(final_path, "someone else's");
    }
  };
  auto written = run();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), AppError("EXPORT_DESTINATION", "export.destination"));
  EXPECT_EQ(testing::read_file(final_path), "someone else's");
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

  auto before = run();
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), AppError("CANCELLED", "export.cancelled"));
}

// Where the file system has no no-replace rename, a link publishes the archive and an unlink
// removes the temporary name; an unlink that fails then still leaves a published archive.
TEST_F(ExportWriteTest, ArchivePublishedByTheLinkIsReportedPublished) {
  for (bool unlink_fails : {false, true}) {
    SCOPED_TRACE(unlink_fails);
    std::filesystem::remove(final_path);
    testing::ScopedFaults faults;
    std::vector<unsigned char> bytes(14, 0);  // body ".varnwick-AAAAAA.partial"
    bytes.resize(28, 1);                      // archive ".varnwick-BBBBBB.partial"
    faults->set_random(bytes);
    const std::string temp = ".varnwick-BBBBBB.partial";
    // The link lands; the kernel's rename then finds the name taken, as after a link + a
    // failed unlink.
    faults->before(testing::Aim::call(platform::Op::renameat2), 1, [&] {
      std::filesystem::create_hard_link(dir / ("out/" + temp), final_path);
    });
    if (unlink_fails) faults->fail_from(testing::Aim::call(platform::Op::unlink_at, temp), 1, EIO);
    auto written = run();
    ASSERT_TRUE(written) << written.error().diagnostic();
    EXPECT_TRUE(final_verifies());
    if (unlink_fails) {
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
    for (Op op : ops) counts[op] = faults->calls(op);
  }
  int runs = 0;
  for (Op op : ops) {
    ASSERT_GT(counts[op], 0) << platform::op_name(op);
    for (int nth = 1; nth <= counts[op]; ++nth) {
      for (int err : {ENOSPC, EIO, EACCES}) {
        SCOPED_TRACE(std::string(platform::op_name(op)) + " #" + std::to_string(nth) + " errno " +
                     std::to_string(err));
        std::filesystem::remove_all(dir / "out");
        testing::make_dirs(dir / "out");
        testing::write_file(dir / "out/keep.txt", "not ours");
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
        if (written) {
          EXPECT_TRUE(published);
          EXPECT_TRUE(left.empty());
          continue;
        }
        const std::string_view code = written.error().code();
        if (!left.empty()) {
          EXPECT_EQ(code, "EXPORT_CLEANUP");
        }
        for (const std::string& name : left) {
          EXPECT_TRUE(name.starts_with(".varnwick-") && name.ends_with(".partial") && name.size() == 24) << name;
        }
        // Only the flushes after the rename can fail an export that is already published.
        if (published) {
          EXPECT_TRUE(op == Op::fsync || op == Op::flush_directory);
        }
        switch (op) {
          case Op::unlink_at:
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
  EXPECT_GT(runs, 60);
}

}  // namespace
}  // namespace varnwick
