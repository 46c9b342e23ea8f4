// The primitives that put a verified content in the place of a game file or a journal, and
// the guards that keep a replacement from overwriting a file that changed meanwhile or from
// running while a game client runs. The import transaction, its roll-back and the restore
// write into a player's game folders only through install_verified_copy.
#pragma once

#include <cstdint>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/app_error.h"
#include "engine/core/installation_root.h"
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
// at most once per 500 ms of the monotonic clock. The threads of one transaction may share it:
// check_game_not_running takes one check at a time.
struct GameCheckThrottle {
  // `last_check` starts now, so the first probe through the throttle comes at least 500 ms
  // after its creation. The probe must outlive the throttle.
  GameCheckThrottle(const SystemProbe& probe, std::string root);

  const SystemProbe* probe;
  std::string root;
  std::uint64_t last_check_ns;  // monotonic clock
  std::mutex mutex;             // held by each check
};

// Succeeds without asking when less than 500 ms passed since the last "not running"; else asks
// the probe about the throttle's root: "running" is "IMPORT_FAILED" / "import.running",
// "unknown" "IMPORT_FAILED" / "import.processUnknown"; only "not running" moves `last_check`.
Result<void> check_game_not_running(GameCheckThrottle& throttle);

// A new file beside the name it is meant to take, open for reading and writing. Until it is
// persisted it is removed again when it goes away, so a failure never leaves it behind; a crash
// or a power cut can, which is why its name tells what it is (a roll-back removes such names).
class TemporaryFile {
 public:
  // Creates `prefix` + 6 characters of [A-Za-z0-9] in `folder` as a new file with `mode`
  // (before the umask), never over an existing name: a name that exists is drawn again. The
  // folder handle must outlive the file. A failure: import_io_error.
  static Result<TemporaryFile> create(const platform::DirHandle& folder, std::string_view prefix,
                                      std::uint32_t mode);
  // Moves the file `from_name` of `from_folder` into `folder` under `prefix` + 6 characters as
  // create draws them (never over an existing name) and opens it there for reading. None when
  // the two folders lie on different file systems: the file is then where it was. A failure:
  // import_io_error, the file left where it was, or removed when it was moved but could not be
  // opened.
  static Result<std::optional<TemporaryFile>> move_in(const platform::DirHandle& folder, std::string_view prefix,
                                                      const platform::DirHandle& from_folder,
                                                      std::string_view from_name);

  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  const platform::DirHandle& folder() const { return *folder_; }

  // Removes the file now; failures are ignored (it can do no harm).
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

// Moves the file `temporary_name` of `folder` onto `target_name` in the same folder, by one
// rename, up to 8 attempts. Each attempt first calls `guard` (its error ends the work at once).
// With `replace`, an existing target is replaced: the temporary (`temporary_fd`, or the file
// opened again when that is -1) first takes the target's permission bits, and a target without
// its owner's write bit is refused as access denied, as Windows refuses to replace a read-only
// file. Without `replace` the rename refuses an existing target, which is "IMPORT_FAILED" /
// "import.changed". Access denied and the sharing failures (EACCES, EBUSY, ETXTBSY) are retried
// after 25 ms × the attempts made so far (on the platform's sleep); other failures, and the last
// attempt's, end with import_io_error. Nothing is flushed and nothing removed: the caller's
// barrier makes the rename durable, and the caller removes the temporary after a failure.
// `temporary_mode`, when given, is the mode the temporary already has: a target with the same
// permission bits needs no change of mode.
Result<void> rename_with_retry(const platform::DirHandle& folder, std::string_view temporary_name, int temporary_fd,
                               std::string_view target_name, bool replace, const PersistGuard& guard,
                               std::optional<std::uint32_t> temporary_mode = std::nullopt);

// rename_with_retry of `temporary` onto `target_name`, then a barrier over the folder (its
// failure: import_io_error, the rename having happened); the open file is returned under its new
// name. On any failure before the rename the temporary file is removed.
Result<platform::UniqueFd> persist_with_retry(TemporaryFile temporary, std::string_view target_name, bool replace,
                                              const PersistGuard& guard);

// Whether the file at `path` holds the expected digest, or, with none expected, is missing.
// The size is not compared. hash_file's errors pass up.
Result<bool> file_matches_hash(const std::string& path, const std::optional<std::string>& expected,
                               const CancelFlag* cancel = nullptr);

// The same for a held target, read through its folder's handle as its lookup found it
// (hash_file_seen): resolve it right before. A target whose folder does not exist is missing.
Result<bool> held_target_matches_hash(const HeldTarget& held, const std::optional<std::string>& expected,
                                      const CancelFlag* cancel = nullptr);

// One target a pass looks at: its game path below the root and what it must hold (no digest:
// the file must be missing).
struct TargetExpectation {
  std::string_view relative;
  const std::optional<std::string>* expected = nullptr;
  // And no other name beside it that the game takes for it: a file the operation created,
  // which nothing else may have been given another spelling of meanwhile.
  bool alone = false;
};

// Whether the target of each of `count` items (`item(i)`) holds its expectation (and, where it
// must stand alone, has no other spelling beside it), looked at on a few threads when the items
// are many or `bytes`, what the targets are expected to hold in all, are many (for_each_index,
// which takes them in `order` when it is given). A target that does not: `mismatch(i)`;
// hold_target's and hashing errors pass up; of several, the error of the lowest item.
Result<void> check_targets_hold(const InstallationRoot& root, std::size_t count,
                                const std::function<TargetExpectation(std::size_t)>& item,
                                const std::function<AppError(std::size_t)>& mismatch,
                                const CancelFlag* cancel = nullptr, std::uint64_t bytes = 0,
                                const std::vector<std::size_t>* order = nullptr);

// The bytes the targets of `items` held when they were planned (each item's `current_size`,
// none when there was no file): the `bytes` of check_targets_hold for them.
template <typename Items>
std::uint64_t current_bytes(const Items& items) {
  std::uint64_t bytes = 0;
  for (const auto& item : items) {
    const std::uint64_t size = item.current_size.value_or(0);
    bytes = size > UINT64_MAX - bytes ? UINT64_MAX : bytes + size;
  }
  return bytes;
}

// Copies the source file into `destination` (from its current position; left open), hashing
// and counting on the way, in chunks of 128 KiB, testing `cancel` before every read. The copy is
// not flushed here: the caller's barrier makes it durable, with everything else of its phase. The source must be a regular file (its own metadata, no link
// followed; and the opened handle the same entry): else "IMPORT_FAILED" / "import.unsafePath".
// More bytes than `expected_size` stop the copy before the chunk that passes it is written;
// fewer bytes or another digest fail after the copy: "IMPORT_FAILED" / "import.changed".
// Cancelled: "CANCELLED" / "export.cancelled". Metadata, open, read, write, flush: import_io_error.
Result<void> copy_verified(const std::string& source, int destination, std::string_view expected_digest,
                           std::uint64_t expected_size, const CancelFlag& cancel);

// The replacements of one phase of a transaction or roll-back, in two steps with one barrier
// between them: every new content is first written into a ".varnimport-" temporary beside its
// target (or, a staged copy, moved there as that temporary) and verified there (prepare); one
// barrier makes all of them durable (make_prepared_durable); only then does each take its
// target's place by a rename, guarded by target_still_original (put_in_place); a last barrier
// makes every folder that gained or lost a name durable (make_changes_durable). Nothing is held open between the steps: each target is
// found again from the held root. A temporary not moved into place is removed when the batch
// goes away (a crash or a power cut can leave one, which the roll-back removes).
class ReplacementBatch {
 public:
  // `root` must outlive the batch.
  explicit ReplacementBatch(const InstallationRoot& root)
      : root_(root), targets_(root, TargetResolver::Folders::found_each_time) {}
  ReplacementBatch(const ReplacementBatch&) = delete;
  ReplacementBatch& operator=(const ReplacementBatch&) = delete;
  ~ReplacementBatch();

  // The game guard; the target `relative` resolved and its folder held (resolve_target's errors;
  // a folder that does not exist: import_io_error of ENOENT); a temporary created in that folder
  // (import_io_error); copy_verified from `source` into it (its errors); its content hashed
  // again, which must be `digest` and `size` ("IMPORT_FAILED" / "import.verifyFailed").
  // `expectation` is what the target must hold up to its rename: that digest, or with none, no
  // file at all (the rename then never replaces). Answers the replacement's number in the batch.
  Result<std::size_t> prepare(const std::string& source, std::string_view relative, std::string_view digest,
                              std::uint64_t size, const std::optional<std::string>& expectation,
                              GameCheckThrottle& throttle);
  // The same for a target the caller has just resolved from the batch's root (hold_target) and
  // checked: it is not looked up again.
  Result<std::size_t> prepare(const std::string& source, std::string_view relative, HeldTarget held,
                              std::string_view digest, std::uint64_t size,
                              const std::optional<std::string>& expectation, GameCheckThrottle& throttle);

  // A place for one replacement, numbered in the order the places are taken: prepare_at then
  // fills it, and the prepare_at of different places may run on several threads at once (while
  // no place is taken). A place left empty, its prepare_at failed or never called, is passed over.
  std::size_t reserve();
  // prepare into place `index`: the same steps and errors.
  Result<void> prepare_at(std::size_t index, const std::string& source, std::string_view relative,
                          std::string_view digest, std::uint64_t size, const std::optional<std::string>& expectation,
                          GameCheckThrottle& throttle);
  Result<void> prepare_at(std::size_t index, const std::string& source, std::string_view relative, HeldTarget held,
                          std::string_view digest, std::uint64_t size, const std::optional<std::string>& expectation,
                          GameCheckThrottle& throttle);
  // prepare_at from a staged copy, the file `name` of `folder`, which nothing needs once its
  // content waits beside the target: where it lies on the target's file system it is moved
  // there instead of copied (no second copy of the content is written, and none is left to
  // delete), takes the permission bits that a new file or the target has, and is verified as
  // a copy is (a staged copy that is not a file: "IMPORT_FAILED" / "import.unsafePath"; one
  // that does not hold the content: "import.changed"). Elsewhere it is copied as prepare_at
  // copies, with the same errors. `folder` must outlive the batch.
  Result<void> prepare_moved_at(std::size_t index, const platform::DirHandle& folder, std::string_view name,
                                std::string_view relative, HeldTarget held, std::string_view digest,
                                std::uint64_t size, const std::optional<std::string>& expectation,
                                GameCheckThrottle& throttle);

  // The barrier over every temporary prepared: import_io_error when it fails.
  Result<void> make_prepared_durable() const;

  // Moves replacement `index` into place: the target found again from the root must be the
  // same name in the same folder ("IMPORT_FAILED" / "import.changed"), then rename_with_retry
  // with the guard target_still_original. Its folder is noted as changed. The put_in_place of
  // different places, and note_changed_folder, may run on several threads at once.
  Result<void> put_in_place(std::size_t index, GameCheckThrottle& throttle);

  // Notes a folder (relative to the root, "" for the root) that gained or lost a name otherwise:
  // a deleted file, a created or removed folder.
  void note_changed_folder(std::string relative_folder);

  // The barrier over every folder noted or changed by put_in_place: import_io_error when it fails.
  Result<void> make_changes_durable() const;

  // Whether prepare_moved_at copied a staged copy (one on another file system), which then stays
  // where it was.
  bool copied_staged() const { return copied_staged_.load(); }

  // Makes `folder`, which lies outside the root, part of both barriers: the operation folder
  // that staged copies were moved out of (prepare_moved_at notes it itself), so that the names
  // it lost are durable with the rest. It must outlive the batch.
  void include_folder(const platform::DirHandle& folder);

  // The lookups of the phase that the batch serves, which puts its replacements in place through
  // them: each target's folder found again from the root, the listings for other spellings taken
  // once. Whoever makes or removes a folder of the installation meanwhile calls forget() on it.
  TargetResolver& targets() { return targets_; }

 private:
  struct Prepared {
    std::string relative;        // as the caller gave it
    std::string folder;          // the target's folder below the root, as spelt on disk
    std::string name;            // the target's name in it
    std::string temporary;       // the temporary's name in it
    platform::FileInfo folder_info;
    std::optional<std::string> expectation;
    std::optional<std::uint32_t> mode;  // the permission bits given to the temporary
    bool in_place = false;
  };

  // Checks the content written or moved into `temporary` (its size and digest; another one is
  // `mismatch`), gives it the target's permission bits (or, when `new_mode` is given and there
  // is no target, those) and enters it into place `index`.
  Result<void> hold_prepared(std::size_t index, std::string_view relative, const HeldTarget& held,
                             TemporaryFile temporary, std::string_view digest, std::uint64_t size,
                             const std::optional<std::string>& expectation, std::optional<std::uint32_t> new_mode,
                             const AppError& mismatch);

  // The error of a failed barrier: a target that no longer resolves gives its own error (a link
  // put in the way: "import.unsafePath" with its path), else import_io_error of `error`.
  Result<void> explain(const platform::OsError& error) const;

  // Both barriers' entries for the folders of include_folder.
  void add_included(std::vector<platform::DurableEntry>& entries) const;

  const InstallationRoot& root_;
  TargetResolver targets_;
  std::atomic<bool> copied_staged_ = false;
  mutable std::mutex included_mutex_;
  std::vector<const platform::DirHandle*> included_;
  std::vector<Prepared> prepared_;
  mutable std::mutex changed_mutex_;
  std::set<std::string> changed_;
};

// copy_verified from the entry `name` of `folder`, or from a held target (its entry in its
// folder), opened with no link followed and checked to be the entry seen; the same answers. A
// held target is taken as its lookup saw it (resolve it right before): no second look at it.
Result<void> copy_verified_at(const platform::DirHandle& folder, std::string_view name, int destination,
                              std::string_view expected_digest, std::uint64_t expected_size, const CancelFlag& cancel);
Result<void> copy_verified_at(const HeldTarget& source, int destination, std::string_view expected_digest,
                              std::uint64_t expected_size, const CancelFlag& cancel);

// Places the verified content of `source` (a staged file or a backup copy) at the game path
// `relative` of `root`, as a batch of one: prepare, the barrier over the temporary, put_in_place,
// the barrier over the folder; then the target, resolved again from the root, must hold the
// expected content, else "IMPORT_FAILED" / "import.verifyFailed". The target is untouched until
// the rename; after any failure it holds its earlier content, or the new content whose final
// check failed, and no temporary file remains. It cannot be cancelled.
Result<void> install_verified_copy(const std::string& source, const InstallationRoot& root, std::string_view relative,
                                   std::string_view expected_digest, std::uint64_t expected_size,
                                   const std::optional<std::string>& expectation, GameCheckThrottle& throttle);
// The same with the root opened for this one copy (open_installation_root's errors).
Result<void> install_verified_copy(const std::string& source, const std::string& root, std::string_view relative,
                                   std::string_view expected_digest, std::uint64_t expected_size,
                                   const std::optional<std::string>& expectation, GameCheckThrottle& throttle);

// The guard of install_verified_copy, run before each rename: the target resolves again to the
// same name in the same folder (resolve_target's errors; another name or folder:
// "IMPORT_FAILED" / "import.changed"), no game client runs (check_game_not_running), and the
// target still holds `expectation` (else "IMPORT_FAILED" / "import.changed").
Result<void> target_still_original(const InstallationRoot& root, std::string_view relative,
                                   GameCheckThrottle& throttle, const HeldTarget& held,
                                   const std::optional<std::string>& expectation);

// The same for a target resolved a moment ago: it is not resolved again.
Result<void> held_target_still_original(GameCheckThrottle& throttle, const HeldTarget& held,
                                        const std::optional<std::string>& expectation);

}  // namespace varnwick
