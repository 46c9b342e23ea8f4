/*
 * Checks what an AppError gives as JSON, as display text and as a diagnostic, and how
 * import_io_error turns an error number into one. The JSON tests compare the whole dumped string,
 * so the order of the keys counts, and an unset context must leave no key behind while an empty
 * one must stay visible.
 */
#include "engine/core/app_error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace varnwick {
namespace {

TEST(AppErrorTest, JsonWithoutContextHasExactlyCodeAndKey) {
  Json value = error_to_json(AppError("STORAGE_UNAVAILABLE", "errors.storage"));
  EXPECT_EQ(value.dump(), R"({"code":"STORAGE_UNAVAILABLE","messageKey":"errors.storage"})");
}

TEST(AppErrorTest, EmptyContextIsWrittenAsEmptyString) {
  Json value = error_to_json(AppError("INVALID_ARCHIVE", "export.invalidArchive").with_context(""));
  EXPECT_EQ(value.dump(), R"({"code":"INVALID_ARCHIVE","messageKey":"export.invalidArchive","context":""})");
}

TEST(AppErrorTest, WithContextTwiceKeepsTheSecond) {
  AppError error = AppError("EXPORT_IO", "export.io").with_context("first").with_context("second");
  ASSERT_TRUE(error.context().has_value());
  EXPECT_EQ(*error.context(), "second");
}

TEST(AppErrorTest, DisplayIsTheCodeAlone) {
  AppError error = AppError("IMPORT_FAILED", "import.io").with_context("OS 5");
  EXPECT_EQ(error.display(), "IMPORT_FAILED");
  EXPECT_NE(error.diagnostic().find("import.io"), std::string::npos);
}

TEST(AppErrorTest, ImportIoErrorTable) {
  struct Case {
    int err;
    const char* key;
    std::optional<std::string> context;
  };
  // A full disk or quota has its own key and no context. Other numbers travel as "OS n", negative
  // ones included, but kNotRegular carries none.
  const Case cases[] = {
      {ENOSPC, "import.noSpace", std::nullopt},
      {EDQUOT, "import.noSpace", std::nullopt},
      {EACCES, "import.io", "OS 13"},
      {5, "import.io", "OS 5"},
      {ENOENT, "import.io", "OS 2"},
      {-7, "import.io", "OS -7"},
      {platform::kNotRegular, "import.io", std::nullopt},
  };
  for (const Case& c : cases) {
    AppError error = import_io_error(platform::OsError{c.err});
    // The streamed number tells which row failed.
    EXPECT_EQ(error.code(), "IMPORT_FAILED") << c.err;
    EXPECT_EQ(error.message_key(), c.key) << c.err;
    EXPECT_EQ(error.context(), c.context) << c.err;
  }
}

}  // namespace
}  // namespace varnwick
