/*
 * Tests the hashing of plain files on real files in a temporary folder, with ScopedFaults used to
 * make a system call fail or to change the disk just before one. That gives exact control over the
 * moments that matter: between the look and the open, and between two reads. hash_file and
 * hash_file_at go through the same basic cases, while hash_file_seen, hash_open_file and
 * check_open_file have tests of their own for stale metadata and open descriptors.
 */
#include "engine/importing/file_digest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "engine/archive/blake3_hash.h"
#include "tests/support/fault_injection.h"
#include "tests/support/sample_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/expected_errors.h"

namespace varnwick {
namespace {

namespace fs = std::filesystem;
using platform::Op;
using testing::Aim;
using testing::ScopedFaults;
using testing::TempDirTest;
using testing::write_file;

using testing::kUnsafe;
using testing::kImportChanged;
using testing::kCancelled;

class HashFileTest : public TempDirTest {
 protected:
  // hash_file by path and hash_file_at by folder handle answer alike; each case runs both.
  std::vector<Result<FileDigest>> both(const std::string& name, const CancelFlag* cancel = nullptr) {
    // Index 0 is the answer by path and index 1 the one by folder. Both get the same flag, so a
    // flag set beforehand stops both.
    std::vector<Result<FileDigest>> results;
    results.push_back(hash_file(dir / name, cancel));
    auto folder = platform::pin_directory(dir.path());
    EXPECT_TRUE(folder);
    results.push_back(hash_file_at(*folder, name, cancel));
    return results;
  }
};

TEST_F(HashFileTest, HashesARegularFileAcrossChunks) {
  // Three full chunks and a piece: the digest does not depend on the chunking.
  const std::string content = testing::pseudo_random_bytes(3 * kHashChunkBytes + 17, 7);
  // 3 * 131'072 + 17 makes 393'233 bytes, so the last piece fills only a small part of the buffer
  // and the rest still holds old bytes that must not be hashed.
  write_file(dir / "Config.wtf", content);
  write_file(dir / "empty", "");
  for (const auto& result : both("Config.wtf")) {
    ASSERT_TRUE(result) << result.error().diagnostic();
    EXPECT_EQ(*result, (FileDigest{blake3_hex(content), content.size()}));
  }
  // An empty file exists: it has the digest of no bytes, where a missing one has none.
  for (const auto& result : both("empty")) EXPECT_EQ(*result, (FileDigest{blake3_hex(""), 0}));
}

TEST_F(HashFileTest, MissingFileHasNoDigest) {
  for (const auto& result : both("missing.lua")) {
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->exists());
  }
}

TEST_F(HashFileTest, OnlyRegularFilesAreHashed) {
  testing::make_dirs(dir / "folder");
  write_file(dir / "real", "x");
  // The target is a regular file, so following the link would give a digest instead of the error.
  testing::make_symlink(dir / "real", dir / "link");
  testing::make_fifo(dir / "fifo");  // would hang a blocking open
  for (const char* name : {"folder", "link", "fifo"}) {
    for (const auto& result : both(name)) {
      ASSERT_FALSE(result) << name;
      EXPECT_EQ(result.error(), kUnsafe) << name;
    }
  }
}

TEST_F(HashFileTest, SizeLimitIsEightGiB) {
  // Sparse files; a set cancel flag stops before the first read, past the size check.
  for (std::uint64_t size : {kMaxHashedFileBytes, kMaxHashedFileBytes + 1}) {
    const std::string path = dir / "big";
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    CancelFlag cancel;
    cancel.cancel();
    for (const auto& result : both("big", &cancel)) {
      // A file of exactly the limit passes the size check and meets the flag; one byte more is
      // refused before the flag is looked at. Nothing is read in either case.
      EXPECT_EQ(result.error(), size == kMaxHashedFileBytes ? kCancelled : kUnsafe) << size;
    }
  }
}

TEST_F(HashFileTest, CancelFlagIsTestedBeforeEveryRead) {
  write_file(dir / "f", std::string(2 * kHashChunkBytes, 'x'));
  CancelFlag cancel;
  ScopedFaults hooks;
  hooks->skip_sleeps();
  // Set while the second chunk is read: the third read never starts.
  hooks->before(Aim::call(Op::read), 2, [&] { cancel.cancel(); });
  EXPECT_EQ(hash_file(dir / "f", &cancel).error(), kCancelled);
  // The second read still completes. With two full chunks a third read would be needed to find the
  // end, and the count shows it was not made.
  EXPECT_EQ(hooks->calls(Op::read), 2);
}

TEST_F(HashFileTest, FileThatGrowsOrShrinksWhileReadHasChanged) {
  const std::string path = dir / "f";
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"grows", [&] { std::ofstream(path, std::ios::app) << "more"; }},
      {"shrinks", [&] { fs::resize_file(path, kHashChunkBytes); }},
  };
  for (const Case& c : cases) {
    // 131'082 bytes, already noted as the size when the first read begins. Grown by 4, the total
    // reaches 131'086 and passes it; cut to 131'072, the stream ends 10 bytes short.
    write_file(path, std::string(kHashChunkBytes + 10, 'x'));
    ScopedFaults hooks;
  hooks->skip_sleeps();
    hooks->before(Aim::call(Op::read), 1, [&] { c.change(); });
    EXPECT_EQ(hash_file(path).error(), kImportChanged) << c.what;
  }
}

TEST_F(HashFileTest, EntrySwappedBetweenLookAndOpenIsNotRead) {
  write_file(dir / "Config.wtf", "original");
  write_file(dir / "other", "swapped in");
  ScopedFaults hooks;
  hooks->skip_sleeps();
  // Runs after lstat has seen the original and before the path is opened. Both files existed side
  // by side, so their inodes differ.
  hooks->before(Aim::call(Op::open_read), 1, [&] { fs::rename(dir / "other", dir / "Config.wtf"); });
  EXPECT_EQ(hash_file(dir / "Config.wtf").error(), kImportChanged);

  // A FIFO put in its place is not opened for a blocking read either.
  write_file(dir / "Config.wtf", "original");
  // The answer is "changed" and not the unsafe path of a FIFO found at the start, because the look
  // had seen a regular file.
  hooks->before(Aim::call(Op::open_read), 1, [&] {
    fs::remove(dir / "Config.wtf");
    testing::make_fifo(dir / "Config.wtf");
  });
  EXPECT_EQ(hash_file(dir / "Config.wtf").error(), kImportChanged);
}

TEST_F(HashFileTest, ReadFailuresAreMapped) {
  write_file(dir / "f", "x");
  // One failure for each step of hash_file: look, open and read. The errno ends up in the context
  // as a number. The look fails with EACCES since ENOENT there would mean a missing file and no
  // error.
  const struct {
    Op op;
    int err;
    AppError expected;
  } cases[] = {
      {Op::lstat, EACCES, AppError("IMPORT_FAILED", "import.io").with_context("OS 13")},
      {Op::open_read, EMFILE, AppError("IMPORT_FAILED", "import.io").with_context("OS 24")},
      {Op::read, EIO, AppError("IMPORT_FAILED", "import.io").with_context("OS 5")},
  };
  for (const auto& c : cases) {
    ScopedFaults faults;
    faults->fail_nth(c.op, 1, c.err);
    EXPECT_EQ(hash_file(dir / "f").error(), c.expected) << platform::op_name(c.op);
  }
}

TEST_F(HashFileTest, OpenFileIsHashedFromItsStartWithoutMovingIt) {
  const std::string content = testing::pseudo_random_bytes(kHashChunkBytes + 5, 3);
  write_file(dir / "f", content);
  int fd = ::open((dir / "f").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // At the end of the file a plain read would find nothing, so the right digest shows that reading
  // starts from offset 0.
  ASSERT_EQ(::lseek(fd, 0, SEEK_END), static_cast<off_t>(content.size()));
  EXPECT_EQ(hash_open_file(fd, content.size()).value_or(""), blake3_hex(content));
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(content.size()));
  // One byte less than the file holds, then one more: `size` must be exact, it does not select a
  // part to hash.
  EXPECT_EQ(hash_open_file(fd, content.size() - 1).error(), kImportChanged);
  EXPECT_EQ(hash_open_file(fd, content.size() + 1).error(), kImportChanged);
  ::close(fd);
}

// Another size and another digest are both the caller's mismatch; a cancel is not.
TEST_F(HashFileTest, AnOpenFileIsCheckedAgainstItsDigestAndSize) {
  const std::string content = testing::pseudo_random_bytes(kHashChunkBytes + 5, 4);
  write_file(dir / "f", content);
  int fd = ::open((dir / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Its key differs from "import.changed", so the size cases below show that the error was really
  // replaced.
  const AppError mismatch("IMPORT_FAILED", "import.verifyFailed");
  const std::string digest = blake3_hex(content);
  EXPECT_TRUE(check_open_file(fd, digest, content.size(), mismatch).has_value());
  EXPECT_EQ(check_open_file(fd, blake3_hex("other"), content.size(), mismatch).error(), mismatch);
  EXPECT_EQ(check_open_file(fd, digest, content.size() - 1, mismatch).error(), mismatch);
  EXPECT_EQ(check_open_file(fd, digest, content.size() + 1, mismatch).error(), mismatch);
  CancelFlag cancel;
  cancel.cancel();
  // Digest and size are both right here, so only the flag can cause the error.
  EXPECT_EQ(check_open_file(fd, digest, content.size(), mismatch, &cancel).error(),
            AppError("CANCELLED", "export.cancelled"));
  ::close(fd);
}

// A file hashed with the metadata its lookup read: what happened to the entry since decides.
TEST_F(HashFileTest, AFileSeenByItsLookupIsHashedAsItWasSeen) {
  write_file(dir / "Config.wtf", "original");
  write_file(dir / "other", "swapped in");
  auto folder = platform::pin_directory(dir.path());
  ASSERT_TRUE(folder);
  // Read once and kept while the entry changes below, so that it grows stale as a lookup's answer
  // would.
  const std::optional<platform::FileInfo> seen = *platform::lstat(dir / "Config.wtf");
  EXPECT_EQ(hash_file_seen(*folder, "Config.wtf", seen).value_or(FileDigest{}),
            (FileDigest{blake3_hex("original"), 8}));
  // Seen missing: missing, whatever stands there now.
  EXPECT_EQ(hash_file_seen(*folder, "Config.wtf", std::nullopt).value_or(FileDigest{{"x"}, 1}), FileDigest{});
  // Written to since: it no longer holds the size seen.
  write_file(dir / "Config.wtf", "original, edited");
  // 16 bytes now stand where 8 were seen.
  EXPECT_EQ(hash_file_seen(*folder, "Config.wtf", seen).error(), kImportChanged);
  // Another entry in its place.
  fs::rename(dir / "other", dir / "Config.wtf");
  // Refused by its identity, before any byte is read.
  EXPECT_EQ(hash_file_seen(*folder, "Config.wtf", seen).error(), kImportChanged);
  // Gone since: missing.
  fs::remove(dir / "Config.wtf");
  // The fallback is a digest that cannot be the answer: with an empty FileDigest there, an error
  // would pass for a missing file.
  EXPECT_EQ(hash_file_seen(*folder, "Config.wtf", seen).value_or(FileDigest{{"x"}, 1}), FileDigest{});
}

TEST(SameHashAndSize, NeedsBothAndAFile) {
  const FileDigest found{std::string(64, 'a'), 7};
  EXPECT_TRUE(same_hash_and_size(found, std::string(64, 'a'), 7));
  EXPECT_FALSE(same_hash_and_size(found, std::string(64, 'a'), 8));
  EXPECT_FALSE(same_hash_and_size(found, std::string(64, 'b'), 7));
  // Size 0 is what a missing file carries, so here the absent digest alone must make the answer
  // false.
  EXPECT_FALSE(same_hash_and_size(FileDigest{}, std::string(64, 'a'), 0));
}

}  // namespace
}  // namespace varnwick
