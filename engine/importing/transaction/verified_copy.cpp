#include "engine/importing/transaction/verified_copy.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "engine/archive/blake3_hash.h"
#include "engine/core/file_io.h"
#include "engine/importing/file_digest.h"
#include "engine/platform/os.h"

namespace varnwick {

namespace {

// Names drawn before giving up: with 62^6 names a clash is already rare.
constexpr int kNameAttempts = 64;

// Whether two resolutions of one path reach the same entry of the same (existing) folder.
bool same_folder_and_name(const HeldTarget& a, const HeldTarget& b) {
  return a.folder.valid() && b.folder.valid() && a.name == b.name && a.folder_info.device == b.folder_info.device &&
         a.folder_info.inode == b.folder_info.inode;
}

bool is_sharing_failure(int err) { return err == EACCES || err == EBUSY || err == ETXTBSY; }

// One replacing rename: the temporary takes the target's permission bits first, and a target
// that its owner may not write is refused as Windows refuses to replace a read-only file.
platform::OsResult<void> rename_replacing(const TemporaryFile& temporary, std::string_view target_name) {
  auto target = platform::stat_at(temporary.folder(), target_name);
  if (target) {
    if ((target->mode & S_IWUSR) == 0) return std::unexpected(platform::OsError{EACCES});
    if (auto moded = platform::change_mode(temporary.fd(), target->mode & 0777); !moded) return moded;
  } else if (target.error().number != ENOENT) {
    return std::unexpected(target.error());
  }
  return platform::rename_at(temporary.folder(), temporary.name(), temporary.folder(), target_name);
}

}  // namespace

GameCheckThrottle::GameCheckThrottle(const SystemProbe& probe_, std::string root_)
    : probe(&probe_), root(std::move(root_)), last_check_ns(platform::now_monotonic_ns()) {}

Result<void> check_game_not_running(GameCheckThrottle& throttle) {
  const std::uint64_t now = platform::now_monotonic_ns();
  if (now >= throttle.last_check_ns && now - throttle.last_check_ns < kGameCheckIntervalNs) return {};
  switch (throttle.probe->detect_installation_process(throttle.root)) {
    case ProcessStatus::running:
      return fail("IMPORT_FAILED", "import.running");
    case ProcessStatus::unknown:
      return fail("IMPORT_FAILED", "import.processUnknown");
    case ProcessStatus::not_running:
      break;
  }
  throttle.last_check_ns = platform::now_monotonic_ns();
  return {};
}

Result<TemporaryFile> TemporaryFile::create(const platform::DirHandle& folder, std::string_view prefix,
                                            std::uint32_t mode) {
  platform::OsError last{EEXIST};
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    auto suffix = random_name(kTemporaryRandomChars, kMixedAlphanumeric);
    if (!suffix) return std::unexpected(import_io_error(suffix.error()));
    std::string name = std::string(prefix) + *suffix;
    auto fd = platform::create_new_at(folder, name, mode);
    if (fd) return TemporaryFile(folder, std::move(name), std::move(*fd));
    last = fd.error();
    if (last.number != EEXIST) break;
  }
  return std::unexpected(import_io_error(last));
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : folder_(other.folder_), name_(std::move(other.name_)), fd_(std::move(other.fd_)), armed_(other.armed_) {
  other.armed_ = false;
}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    discard();
    folder_ = other.folder_;
    name_ = std::move(other.name_);
    fd_ = std::move(other.fd_);
    armed_ = other.armed_;
    other.armed_ = false;
  }
  return *this;
}

TemporaryFile::~TemporaryFile() { discard(); }

void TemporaryFile::discard() {
  if (!armed_) return;
  armed_ = false;
  fd_ = platform::UniqueFd();
  if (platform::unlink_at(*folder_, name_)) (void)platform::flush_directory(*folder_);
}

platform::UniqueFd TemporaryFile::release_persisted() {
  armed_ = false;
  return std::move(fd_);
}

Result<void> always_ok() { return {}; }

Result<platform::UniqueFd> persist_with_retry(TemporaryFile temporary, std::string_view target_name, bool replace,
                                              const PersistGuard& guard) {
  for (int attempt = 0; attempt < kPersistAttempts; ++attempt) {
    if (auto allowed = guard(); !allowed) return std::unexpected(allowed.error());
    auto moved = replace ? rename_replacing(temporary, target_name)
                         : platform::rename_no_replace_at(temporary.folder(), temporary.name(), temporary.folder(),
                                                          target_name);
    if (moved) {
      // The rename is what the journal will call done: it must survive a power cut.
      const platform::DirHandle& folder = temporary.folder();
      platform::UniqueFd file = temporary.release_persisted();
      if (auto flushed = platform::flush_directory(folder); !flushed) {
        return std::unexpected(import_io_error(flushed.error()));
      }
      return file;
    }
    const int err = moved.error().number;
    if (!replace && err == EEXIST) return fail("IMPORT_FAILED", "import.changed");
    if (!is_sharing_failure(err) || attempt + 1 == kPersistAttempts) {
      return std::unexpected(import_io_error(moved.error()));
    }
    platform::sleep_ns(kPersistBackoffNs * static_cast<std::uint64_t>(attempt + 1));
  }
  return fail("IMPORT_FAILED", "import.io");  // not reached: the last attempt returns above
}

Result<bool> file_matches_hash(const std::string& path, const std::optional<std::string>& expected,
                               const CancelFlag* cancel) {
  auto found = hash_file(path, cancel);
  if (!found) return std::unexpected(found.error());
  if (!found->exists()) return !expected.has_value();
  return expected.has_value() && *found->digest == *expected;
}

Result<bool> held_target_matches_hash(const HeldTarget& held, const std::optional<std::string>& expected,
                                      const CancelFlag* cancel) {
  if (!held.folder.valid()) return !expected.has_value();
  auto found = hash_file_at(held.folder, held.name, cancel);
  if (!found) return std::unexpected(found.error());
  if (!found->exists()) return !expected.has_value();
  return expected.has_value() && *found->digest == *expected;
}

Result<void> copy_verified(const std::string& source, int destination, std::string_view expected_digest,
                           std::uint64_t expected_size, const CancelFlag& cancel) {
  auto info = platform::lstat(source);
  if (!info) return std::unexpected(import_io_error(info.error()));
  if (info->kind != platform::FileKind::regular) return fail("IMPORT_FAILED", "import.unsafePath");
  auto fd = platform::open_regular_read(source);
  if (!fd) {
    int err = fd.error().number;
    if (err == platform::kNotRegular || err == ELOOP) return fail("IMPORT_FAILED", "import.unsafePath");
    return std::unexpected(import_io_error(fd.error()));
  }
  auto opened = platform::fstat(fd->get());
  if (!opened) return std::unexpected(import_io_error(opened.error()));
  if (opened->device != info->device || opened->inode != info->inode) return fail("IMPORT_FAILED", "import.changed");

  std::vector<char> buffer(kHashChunkBytes);
  Blake3Hasher hasher;
  std::uint64_t total = 0;
  for (;;) {
    if (cancel.cancelled()) return fail("CANCELLED", "export.cancelled");
    auto n = platform::read(fd->get(), buffer);
    if (!n) return std::unexpected(import_io_error(n.error()));
    if (*n == 0) break;
    total += *n;
    if (total > expected_size) return fail("IMPORT_FAILED", "import.changed");
    std::string_view chunk(buffer.data(), *n);
    hasher.update(chunk);
    if (auto written = platform::write_all(destination, chunk); !written) {
      return std::unexpected(import_io_error(written.error()));
    }
  }
  if (auto flushed = platform::fsync(destination); !flushed) return std::unexpected(import_io_error(flushed.error()));
  if (total != expected_size || to_hex(hasher.finalize()) != expected_digest) {
    return fail("IMPORT_FAILED", "import.changed");
  }
  return {};
}

Result<void> target_still_original(const std::string& root, std::string_view relative, GameCheckThrottle& throttle,
                                   const HeldTarget& held, const std::optional<std::string>& expectation) {
  auto again = hold_target(root, relative);
  if (!again) return std::unexpected(again.error());
  if (!same_folder_and_name(*again, held)) return fail("IMPORT_FAILED", "import.changed");
  if (auto game = check_game_not_running(throttle); !game) return game;
  auto matches = held_target_matches_hash(held, expectation);
  if (!matches) return std::unexpected(matches.error());
  if (!*matches) return fail("IMPORT_FAILED", "import.changed");
  return {};
}

Result<void> install_verified_copy(const std::string& source, const std::string& root, std::string_view relative,
                                   std::string_view expected_digest, std::uint64_t expected_size,
                                   const std::optional<std::string>& expectation, GameCheckThrottle& throttle) {
  if (auto game = check_game_not_running(throttle); !game) return game;
  auto held = hold_target(root, relative);
  if (!held) return std::unexpected(held.error());
  // The folder that would hold the target is missing: nothing can be put in it.
  if (!held->folder.valid()) return std::unexpected(import_io_error(platform::OsError{ENOENT}));

  // The kernel applies the umask, so a new game file gets the mode any program's new file gets.
  auto temporary = TemporaryFile::create(held->folder, kReplacementPrefix, 0666);
  if (!temporary) return std::unexpected(temporary.error());
  const CancelFlag never_cancelled;
  if (auto copied = copy_verified(source, temporary->fd(), expected_digest, expected_size, never_cancelled); !copied) {
    return copied;
  }
  auto written_size = platform::fstat(temporary->fd());
  if (!written_size) return std::unexpected(import_io_error(written_size.error()));
  if (written_size->size != expected_size) return fail("IMPORT_FAILED", "import.verifyFailed");
  auto written = hash_open_file(temporary->fd(), expected_size);
  if (!written) return std::unexpected(written.error());
  if (*written != expected_digest) return fail("IMPORT_FAILED", "import.verifyFailed");

  const HeldTarget& target = *held;
  auto persisted = persist_with_retry(std::move(*temporary), target.name, expectation.has_value(), [&]() {
    return target_still_original(root, relative, throttle, target, expectation);
  });
  if (!persisted) return std::unexpected(persisted.error());
  *persisted = platform::UniqueFd();

  // What the game will read: the target found again from the root, in the folder it was put in.
  auto again = hold_target(root, relative);
  if (!again) return std::unexpected(again.error());
  if (!same_folder_and_name(*again, target)) return fail("IMPORT_FAILED", "import.verifyFailed");
  auto installed = held_target_matches_hash(*again, std::string(expected_digest));
  if (!installed) return std::unexpected(installed.error());
  if (!*installed) return fail("IMPORT_FAILED", "import.verifyFailed");
  return {};
}

}  // namespace varnwick
