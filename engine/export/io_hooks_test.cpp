/*
 * Checks the error conversion against a table of numbers, and the guarded write against a real
 * temporary file. The write test uses hooks that record each length and can be switched to refuse,
 * so it can compare what was asked with what reached the disk.
 */
#include "engine/export/io_hooks.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace varnwick {
namespace {

TEST(ExportIoError, MapsAnExistingTargetAFullVolumeAndEverythingElse) {
  struct Case {
    int number;
    std::string_view code;
    std::string_view key;
  };
  // The last three rows take the fallback; kNotRegular is the platform layer's own number, not an
  // errno value.
  const Case cases[] = {
      {EEXIST, "EXPORT_DESTINATION", "export.destination"},
      {ENOSPC, "NO_SPACE", "export.noSpace"},
      {EDQUOT, "NO_SPACE", "export.noSpace"},
      {EIO, "EXPORT_IO", "export.io"},
      {EACCES, "EXPORT_IO", "export.io"},
      {platform::kNotRegular, "EXPORT_IO", "export.io"},
  };
  for (const Case& c : cases) {
    AppError error = export_io_error(platform::OsError{c.number});
    EXPECT_EQ(error.code(), c.code) << c.number;
    EXPECT_EQ(error.message_key(), c.key) << c.number;
    // The conversion knows no path; callers such as the source reader add it with with_context.
    EXPECT_FALSE(error.context().has_value()) << c.number;
  }
}

class CountingHooks final : public IoHooks {
 public:
  platform::OsResult<std::uint64_t> available_space(const platform::DirHandle&, const std::string&) override { return 0; }
  platform::OsResult<void> before_open(const std::string&, std::string_view) override { return {}; }
  platform::OsResult<void> before_write(std::size_t length) override {
    // Recorded before the refusal is decided, so a refused write still leaves its length.
    lengths.push_back(length);
    if (refuse) return std::unexpected(platform::OsError{ENOSPC});
    return {};
  }
  std::vector<std::size_t> lengths;
  bool refuse = false;
};

TEST(GuardedWrite, AsksTheHookWithTheLengthAndWritesNothingWhenRefused) {
  testing::TempDir dir;
  std::string path = dir / "out";
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  platform::UniqueFd file(fd);
  CountingHooks hooks;
  ASSERT_TRUE(guarded_write(hooks, file.get(), "hello "));
  ASSERT_TRUE(guarded_write(hooks, file.get(), "world"));
  hooks.refuse = true;
  auto refused = guarded_write(hooks, file.get(), "lost");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().number, ENOSPC);
  // "hello " is 6 bytes, "world" 5 and the refused "lost" 4: the hook was asked three times,
  // though only the first two writes went through.
  EXPECT_EQ(hooks.lengths, (std::vector<std::size_t>{6, 5, 4}));
  EXPECT_EQ(testing::read_file(path), "hello world");
}

}  // namespace
}  // namespace varnwick
