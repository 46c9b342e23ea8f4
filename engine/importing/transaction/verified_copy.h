// The primitives that put a verified content in the place of a game file or a journal, and
// the guards that keep a replacement from overwriting a file that changed meanwhile or from
// running while a game client runs. The import transaction, its roll-back and the restore
// write into a player's game folders only through install_verified_copy.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/app_error.h"
#include "engine/scan/process_probe.h"
#include "engine/core/progress.h"
#include "engine/importing/target_path.h"
#include "engine/platform/dir_handle.h"

namespace varnwick {

inline constexpr std::uint64_t kGameCheckIntervalNs = 500'000'000;
inline constexpr int kPersistAttempts = 8;
inline constexpr std::uint64_t kPersistBackoffNs = 25'000'000;  // times the attempts made so far
inline constexpr std::string_view kReplacementPrefix = ".varnimport-";
inline constexpr std::size_t kTemporaryRandomChars = 6;

// The throttled game-client guard of one running transaction or roll-back: the probe is asked
// at most once per 500 ms of the monotonic clock. Used on one thread only.
struct GameCheckThrottle {
  // `last_check` starts now, so the first probe through the throttle comes at least 500 ms
  // after its creation. The probe must outlive the throttle.
  GameCheckThrottle(const SystemProbe& probe, std::string root);

  const SystemProbe* probe;
  std::string root;
  std::uint64_t last_check_ns;  // monotonic clock
};

// Succeeds without asking when less than 500 ms passed since the last "not running"; else asks
// the probe about the throttle's root: "running" is "IMPORT_FAILED" / "import.running",
// "unknown" "IMPORT_FAILED" / "import.processUnknown"; only "not running" moves `last_check`.
Result<void> check_game_not_running(GameCheckThrottle& throttle);

// A new file beside the name it is meant to take, open for reading and writing. Until it is
// persisted it is removed again (and its folder flushed) when it goes away, so a failure never
// leaves it behind; a crash can, which is why its name tells what it is.
class TemporaryFile {
 public:
  // Creates `prefix` + 6 characters of [A-Za-z0-9] in `folder` as a new file with `mode`
  // (before the umask), never over an existing name: a name that exists is drawn again. The
  // folder handle must outlive the file. A failure: import_io_error.
  static Result<TemporaryFile> create(const platform::DirHandle& folder, std::string_view prefix,
                                      std::uint32_t mode);

  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  const platform::DirHandle& folder() const { return *folder_; }

  // Removes the file now and flushes its folder; failures are ignored (it can do no harm).
  void discard();
  // The file, now known under another name: it is no longer removed.
  platform::UniqueFd release_persisted();

 private:
  TemporaryFile(const platform::DirHandle& folder, std::string name, platform::UniqueFd fd)
      : folder_(&folder), name_(std::move(name)), fd_(std::move(fd)) {}

  const platform::DirHandle* folder_;
  std::string name_;
  platform::UniqueFd fd_;
  bool armed_ = true;  // still to be removed when it goes away
};

// A check run before each rename attempt; an error stops the replacement.
using PersistGuard = std::function<Result<void>()>;

// Succeeds without looking at anything: the guard of journal writes.
Result<void> always_ok();

// Moves `temporary` onto `target_name` in the same folder, by one rename, up to 8 attempts.
// Each attempt first calls `guard` (its error ends the work at once). With `replace`, an
// existing target is replaced: the temporary first takes the target's permission bits, and a
// target without its owner's write bit is refused as access denied, as Windows refuses to
// replace a read-only file. Without `replace` the rename refuses an existing target, which is
// "IMPORT_FAILED" / "import.changed". Access denied and the sharing failures (EACCES, EBUSY,
// ETXTBSY) are retried after 25 ms × the attempts made so far (on the platform's sleep); other
// failures, and the last attempt's, end with import_io_error. On success the folder is flushed
// (its failure: import_io_error, the rename having happened) and the open file is returned under
// its new name; on any failure before the rename the temporary file is removed.
Result<platform::UniqueFd> persist_with_retry(TemporaryFile temporary, std::string_view target_name, bool replace,
                                              const PersistGuard& guard);

// Whether the file at `path` holds the expected digest, or, with none expected, is missing.
// The size is not compared. hash_file's errors pass up.
Result<bool> file_matches_hash(const std::string& path, const std::optional<std::string>& expected,
                               const CancelFlag* cancel = nullptr);

// The same for a held target, read through its folder's handle. A target whose folder does not
// exist is missing.
Result<bool> held_target_matches_hash(const HeldTarget& held, const std::optional<std::string>& expected,
                                      const CancelFlag* cancel = nullptr);

// Copies the source file into `destination` (from its current position; left open), hashing
// and counting on the way, in chunks of 128 KiB, testing `cancel` before every read; then
// flushes `destination` to disk. The source must be a regular file (its own metadata, no link
// followed; and the opened handle the same entry): else "IMPORT_FAILED" / "import.unsafePath".
// More bytes than `expected_size` stop the copy before the chunk that passes it is written;
// fewer bytes or another digest fail after the copy: "IMPORT_FAILED" / "import.changed".
// Cancelled: "CANCELLED" / "export.cancelled". Metadata, open, read, write, flush: import_io_error.
Result<void> copy_verified(const std::string& source, int destination, std::string_view expected_digest,
                           std::uint64_t expected_size, const CancelFlag& cancel);

// Places the verified content of `source` (a staged file or a backup copy) at the game path
// `relative` of `root`. `expectation` is what the target must hold up to the rename: that
// digest, or with none, no file at all (the rename then never replaces).
// Steps: the game guard; the target resolved and its folder held (resolve_target's errors);
// a ".varnimport-" temporary created in that folder; copy_verified into it; its content hashed
// again; persist_with_retry with the guard target_still_original; the target resolved again
// from the root (resolve_target's errors) and hashed in place. The temporary or the installed
// file not holding the expected content, or the path no longer reaching the file put in place:
// "IMPORT_FAILED" / "import.verifyFailed". The target is untouched until the rename; after any
// failure it holds its earlier content, or the new content whose final check failed, and no
// temporary file remains. It cannot be cancelled.
Result<void> install_verified_copy(const std::string& source, const std::string& root, std::string_view relative,
                                   std::string_view expected_digest, std::uint64_t expected_size,
                                   const std::optional<std::string>& expectation, GameCheckThrottle& throttle);

// The guard of install_verified_copy, run before each rename: the target resolves again to the
// same name in the same folder (resolve_target's errors; another name or folder:
// "IMPORT_FAILED" / "import.changed"), no game client runs (check_game_not_running), and the
// target still holds `expectation` (else "IMPORT_FAILED" / "import.changed").
Result<void> target_still_original(const std::string& root, std::string_view relative, GameCheckThrottle& throttle,
                                   const HeldTarget& held, const std::optional<std::string>& expectation);

}  // namespace varnwick
