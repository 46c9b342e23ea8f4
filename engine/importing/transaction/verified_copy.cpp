/*
 * Installs files into a folder so that a target changes only by a rename of checked content. Bytes
 * reach a randomly named temporary beside the target, by a hashing copy or a move, and are checked
 * again there. ReplacementBatch spreads this over ordered steps: reserve and prepare slots, make
 * the temporaries durable, rename them into place, make the changed folders durable;
 * install_verified_copy runs that sequence for one file. Before each rename attempt a guard asks
 * whether the game runs and whether the target still matches its expected hash, where an empty
 * expectation means that no target may exist.
 */
#include "engine/importing/transaction/verified_copy.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "engine/archive/blake3_hash.h"
#include "engine/core/file_io.h"
#include "engine/core/index_workers.h"
#include "engine/importing/file_digest.h"
#include "engine/platform/os.h"

namespace varnwick {

namespace {

// A copy beside the target that does not hold what was copied into it.
const AppError kCopyFailed("IMPORT_FAILED", "import.verifyFailed");

// Names drawn before giving up: with 62^6 names a clash is already rare.
constexpr int kCopyNameAttempts = 64;

// Whether two resolutions of one path reach the same entry of the same (existing) folder.
bool same_folder_and_name(const HeldTarget& a, const HeldTarget& b) {
  // Device and inode are compared because each lookup has its own folder handle, and a folder
  // swapped in under the same path would differ only there. Two missing folders do not count as
  // the same.
  return a.folder.valid() && b.folder.valid() && a.name == b.name && a.folder_info.device == b.folder_info.device &&
         a.folder_info.inode == b.folder_info.inode;
}

// Errors that may pass when another process lets go of the file; rename_with_retry pauses and
// tries again on these alone. The EACCES that rename_replacing gives for a read-only target is
// retried in the same way before it is reported.
bool is_sharing_failure(int err) { return err == EACCES || err == EBUSY || err == ETXTBSY; }

// Declared ahead because TemporaryFile::move_in needs it before its definition in the second
// unnamed namespace.
Result<void> refuse_unopened(const platform::OsError& error);

// One replacing rename: the temporary takes the target's permission bits first, and a target
// that its owner may not write is refused as Windows refuses to replace a read-only file.
platform::OsResult<void> rename_replacing(const platform::DirHandle& folder, std::string_view temporary_name,
                                          int temporary_fd, std::optional<std::uint32_t> temporary_mode,
                                          std::string_view target_name) {
  // Looked up on each call, so a retry sees a target whose mode changed, or which vanished, during
  // the pause.
  auto target = platform::stat_at(folder, target_name);
  if (target) {
    // A POSIX rename asks for write permission on the folder, not on the file it replaces, so
    // without this test a read-only target would be replaced.
    if ((target->mode & S_IWUSR) == 0) return std::unexpected(platform::OsError{EACCES});
    // With neither a known mode nor a descriptor, the mode stays unknown and the change below is
    // made regardless.
    if (!temporary_mode && temporary_fd >= 0) {
      auto own = platform::fstat(temporary_fd);
      if (!own) return std::unexpected(own.error());
      temporary_mode = own->mode & 0777;
    }
    // Equal bits need no change and no reopening: a temporary at 0644 and a target whose mode is
    // 0100644 compare equal, since the mask drops the file type.
    if (temporary_mode && *temporary_mode == (target->mode & 0777)) {
      return platform::rename_at(folder, temporary_name, folder, target_name);
    }
    // Owns the descriptor opened just below until the function returns, so temporary_fd stays
    // usable for the mode change.
    platform::UniqueFd opened;
    if (temporary_fd < 0) {
      auto again = platform::open_read_beneath(folder, temporary_name);
      if (!again) return std::unexpected(again.error());
      opened = std::move(*again);
      temporary_fd = opened.get();
    }
    if (auto moded = platform::change_mode(temporary_fd, target->mode & 0777); !moded) return moded;
  } else if (target.error().number != ENOENT) {
    // A missing target is no error here: the rename then simply creates the name. Any other failed
    // lookup stops before anything is moved.
    return std::unexpected(target.error());
  }
  return platform::rename_at(folder, temporary_name, folder, target_name);
}

// `relative`'s folder below the root ("" for the root itself) and the entry in it.
std::string parent_folder(std::string_view relative) {
  // "a/b/c.dat" gives "a/b"; "c.dat" has no slash and gives "".
  const std::size_t slash = relative.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(relative.substr(0, slash));
}

// Joins what parent_folder split. An empty folder adds no slash, since "/name" would be an
// absolute path instead of one below the root.
std::string below(std::string_view folder, std::string_view name) {
  return folder.empty() ? std::string(name) : std::string(folder) + "/" + std::string(name);
}

}  // namespace

// Construction counts as a check: until kGameCheckIntervalNs has passed, check_game_not_running
// succeeds without asking the probe.
GameCheckThrottle::GameCheckThrottle(const SystemProbe& probe_, std::string root_)
    : probe(&probe_), root(std::move(root_)), last_check_ns(platform::now_monotonic_ns()) {}

// The lock is held while the probe looks, so threads sharing a throttle wait for one answer
// instead of each probing. A refusal leaves last_check_ns as it was, so once the interval has run
// out each call probes again until the game is found not running.
Result<void> check_game_not_running(GameCheckThrottle& throttle) {
  std::lock_guard lock(throttle.mutex);
  const std::uint64_t now = platform::now_monotonic_ns();
  // A clock reading below the last one leads to a new look; the first test keeps the unsigned
  // subtraction from wrapping.
  if (now >= throttle.last_check_ns && now - throttle.last_check_ns < kGameCheckIntervalNs) return {};
  switch (throttle.probe->detect_installation_process(throttle.root)) {
    case ProcessStatus::running:
      return fail("IMPORT_FAILED", "import.running");
    // Not knowing is refused like a running game, under its own message, so nothing is changed on
    // a guess.
    case ProcessStatus::unknown:
      return fail("IMPORT_FAILED", "import.processUnknown");
    case ProcessStatus::not_running:
      break;
  }
  // Read again after the probe, so the time the probe took does not use up part of the next
  // interval.
  throttle.last_check_ns = platform::now_monotonic_ns();
  return {};
}

// Draws random names until one can be created as new. The folder handle is used again when the
// file is discarded, so it has to outlive the returned object.
Result<TemporaryFile> TemporaryFile::create(const platform::DirHandle& folder, std::string_view prefix,
                                            std::uint32_t mode) {
  platform::OsError last{EEXIST};
  for (int attempt = 0; attempt < kCopyNameAttempts; ++attempt) {
    auto suffix = random_name(kTemporaryRandomChars, kMixedAlphanumeric);
    if (!suffix) return std::unexpected(import_io_error(suffix.error()));
    std::string name = std::string(prefix) + *suffix;
    auto fd = platform::create_new_at(folder, name, mode);
    if (fd) return TemporaryFile(folder, std::move(name), std::move(*fd));
    last = fd.error();
    // Only a name already taken is worth another draw; a full disk or a refused permission would
    // fail the same way under any name.
    if (last.number != EEXIST) break;
  }
  return std::unexpected(import_io_error(last));
}

// Has three outcomes: the moved file, an error, or an empty optional when a rename cannot do it
// and the caller has to copy. After a successful move the entry is gone from from_folder, and
// discarding the returned object deletes the file itself.
Result<std::optional<TemporaryFile>> TemporaryFile::move_in(const platform::DirHandle& folder, std::string_view prefix,
                                                             const platform::DirHandle& from_folder,
                                                             std::string_view from_name) {
  // Only a file is moved: a folder or a link in its place would land in the game's folder.
  auto seen = platform::stat_at(from_folder, from_name);
  if (!seen) return std::unexpected(import_io_error(seen.error()));
  if (seen->kind != platform::FileKind::regular) return fail("IMPORT_FAILED", "import.unsafePath");
  platform::OsError last{EEXIST};
  for (int attempt = 0; attempt < kCopyNameAttempts; ++attempt) {
    auto suffix = random_name(kTemporaryRandomChars, kMixedAlphanumeric);
    if (!suffix) return std::unexpected(import_io_error(suffix.error()));
    std::string name = std::string(prefix) + *suffix;
    // Never replaces, so a clash with an existing name comes back as EEXIST and leads to another
    // draw instead of destroying that file.
    auto moved = platform::rename_no_replace_at(from_folder, from_name, folder, name);
    if (moved) {
      auto opened = platform::open_read_beneath(folder, name);
      if (opened) return std::optional<TemporaryFile>(TemporaryFile(folder, std::move(name), std::move(*opened)));
      // Something else took the file's place between the look and the move: it goes back.
      if (!platform::rename_no_replace_at(folder, name, from_folder, from_name)) (void)platform::unlink_at(folder, name);
      // The failed open decides the error: a link or another non-regular entry gives unsafePath,
      // anything else an I/O error.
      return std::unexpected(refuse_unopened(opened.error()).error());
    }
    last = moved.error();
    // A rename cannot cross file systems. Nothing has moved at this point, so the caller can still
    // copy from the old place.
    if (last.number == EXDEV) return std::optional<TemporaryFile>();
    if (last.number != EEXIST) break;
  }
  return std::unexpected(import_io_error(last));
}

// The source is disarmed so that one object alone is left to unlink the name.
TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : folder_(other.folder_), name_(std::move(other.name_)), fd_(std::move(other.fd_)), armed_(other.armed_) {
  other.armed_ = false;
}

// The file held so far is discarded before the new one is taken over. Without the self-assignment
// test, that would delete the very file being assigned.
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

// Disarmed first, so a second call does nothing. The result of the unlink is dropped, as the
// destructor has nobody to report it to.
void TemporaryFile::discard() {
  if (!armed_) return;
  armed_ = false;
  fd_ = platform::UniqueFd();
  (void)platform::unlink_at(*folder_, name_);
}

// Ends the duty to delete: called once the file has its final name, or once a ReplacementBatch
// slot has recorded the temporary and takes over its removal. The caller gets the descriptor,
// which closes if it is not kept.
platform::UniqueFd TemporaryFile::release_persisted() {
  armed_ = false;
  return std::move(fd_);
}

// A guard for rename_with_retry and persist_with_retry that lets each attempt through, for callers
// with nothing to recheck.
Result<void> always_ok() { return {}; }

// Makes up to kPersistAttempts tries, with growing pauses after errors that may pass. On failure
// the temporary keeps its name, and removing it stays with its owner. The mode argument matters
// only when replacing.
Result<void> rename_with_retry(const platform::DirHandle& folder, std::string_view temporary_name, int temporary_fd,
                               std::string_view target_name, bool replace, const PersistGuard& guard,
                               std::optional<std::uint32_t> temporary_mode) {
  for (int attempt = 0; attempt < kPersistAttempts; ++attempt) {
    // Asked before each attempt and not just once, because the game may start or the target may
    // change during a pause. A refusal ends the loop without a rename.
    if (auto allowed = guard(); !allowed) return std::unexpected(allowed.error());
    auto moved = replace ? rename_replacing(folder, temporary_name, temporary_fd, temporary_mode, target_name)
                         : platform::rename_no_replace_at(folder, temporary_name, folder, target_name);
    if (moved) return {};
    const int err = moved.error().number;
    // Without replace the target was expected to be absent, so one that exists now has appeared
    // since; waiting would not make it right.
    if (!replace && err == EEXIST) return fail("IMPORT_FAILED", "import.changed");
    if (!is_sharing_failure(err) || attempt + 1 == kPersistAttempts) {
      return std::unexpected(import_io_error(moved.error()));
    }
    // The pause grows with each failure: one kPersistBackoffNs after the first, two after the
    // second, three after the third. The last attempt has already returned and does not wait.
    platform::sleep_ns(kPersistBackoffNs * static_cast<std::uint64_t>(attempt + 1));
  }
  return fail("IMPORT_FAILED", "import.io");  // not reached: the last attempt returns above
}

// Takes the temporary by value, so a failed rename deletes it on return. Once the rename is done
// the file stays under its target name, even when the flush after it reports an error.
Result<platform::UniqueFd> persist_with_retry(TemporaryFile temporary, std::string_view target_name, bool replace,
                                              const PersistGuard& guard) {
  const platform::DirHandle& folder = temporary.folder();
  if (auto moved = rename_with_retry(folder, temporary.name(), temporary.fd(), target_name, replace, guard); !moved) {
    return std::unexpected(moved.error());
  }
  // The rename is what the journal will call done: it must survive a power cut.
  platform::UniqueFd file = temporary.release_persisted();
  // The folder is what the rename changed, so it is the one entry listed; content that must be
  // durable has to be flushed before this call.
  const platform::DurableEntry names[] = {platform::DurableEntry::open(folder.get())};
  if (auto flushed = platform::make_durable(names); !flushed) return std::unexpected(import_io_error(flushed.error()));
  return file;
}

// An empty expectation asks for absence: a missing file then gives true and an existing one false,
// whatever it holds. With a digest it is the reverse for a missing file, and an existing one must
// hash to that digest. Failing to read is an error, not a mismatch.
Result<bool> file_matches_hash(const std::string& path, const std::optional<std::string>& expected,
                               const CancelFlag* cancel) {
  auto found = hash_file(path, cancel);
  if (!found) return std::unexpected(found.error());
  if (!found->exists()) return !expected.has_value();
  return expected.has_value() && *found->digest == *expected;
}

// Follows the same rule as file_matches_hash but goes through the held folder, so the path is not
// resolved again. A missing folder counts as a missing file.
Result<bool> held_target_matches_hash(const HeldTarget& held, const std::optional<std::string>& expected,
                                      const CancelFlag* cancel) {
  if (!held.folder.valid()) return !expected.has_value();
  auto found = hash_file_seen(held.folder, held.name, held.target.info, cancel);
  if (!found) return std::unexpected(found.error());
  if (!found->exists()) return !expected.has_value();
  return expected.has_value() && *found->digest == *expected;
}

// Checks count targets against their expectations and reports a difference with the error that
// mismatch builds for that index. Both callbacks and the one resolver are used from the per-index
// function, so they must suit the threads for_each_index runs it on.
Result<void> check_targets_hold(const InstallationRoot& root, std::size_t count,
                                const std::function<TargetExpectation(std::size_t)>& item,
                                const std::function<AppError(std::size_t)>& mismatch, const CancelFlag* cancel,
                                std::uint64_t bytes, const std::vector<std::size_t>* order) {
  TargetResolver resolver(root);
  IndexWorkers how;
  how.bytes = bytes;
  how.order = order;
  return for_each_index(count, [&](std::size_t i) -> Result<void> {
    const TargetExpectation target = item(i);
    auto held = resolver.hold(target.relative);
    if (!held) return std::unexpected(held.error());
    auto holds = held_target_matches_hash(*held, *target.expected, cancel);
    if (!holds) return std::unexpected(holds.error());
    if (!*holds) return std::unexpected(mismatch(i));
    // For such a target the right content is not enough: a second entry that has_other_spelling
    // finds beside it is reported as the same mismatch.
    if (target.alone) {
      auto other = resolver.has_other_spelling(*held);
      if (!other) return std::unexpected(other.error());
      if (*other) return std::unexpected(mismatch(i));
    }
    return {};
  }, how);
}

namespace {

// Streams the opened source into `destination`, hashing and counting; see copy_verified.
Result<void> copy_opened(int fd, int destination, std::string_view expected_digest, std::uint64_t expected_size,
                         const CancelFlag& cancel) {
  const std::span<char> buffer = hash_chunk_buffer();
  Blake3Hasher hasher;
  std::uint64_t total = 0;
  for (;;) {
    // Asked before each read, so a cancelled copy stops after at most one more chunk. The
    // destination is then left partly written, for the caller to discard.
    if (cancel.cancelled()) return fail("CANCELLED", "export.cancelled");
    auto n = platform::read(fd, buffer);
    if (!n) return std::unexpected(import_io_error(n.error()));
    if (*n == 0) break;
    total += *n;
    // Tested before the chunk is written, so a source that keeps growing cannot fill the disk.
    // With 10 bytes expected and reads of 8 and 4, the total becomes 12 and the second chunk is
    // not written.
    if (total > expected_size) return fail("IMPORT_FAILED", "import.changed");
    std::string_view chunk(buffer.data(), *n);
    hasher.update(chunk);
    if (auto written = platform::write_all(destination, chunk); !written) {
      return std::unexpected(import_io_error(written.error()));
    }
  }
  // A source that ended early is caught by the size, changed bytes of equal length by the digest.
  // The digests are compared as text, so the expected one must be spelled as to_hex spells it.
  if (total != expected_size || to_hex(hasher.finalize()) != expected_digest) {
    return fail("IMPORT_FAILED", "import.changed");
  }
  return {};
}

// The source could not be opened as the regular file it was seen as a moment before.
Result<void> refuse_unopened(const platform::OsError& error) {
  const int err = error.number;
  // These mean that a link or another kind of entry now stands where a regular file was seen.
  // Others, such as ENOENT, are passed on as I/O errors.
  if (err == platform::kNotRegular || err == ELOOP || err == platform::kLinkOnTheWay) {
    return fail("IMPORT_FAILED", "import.unsafePath");
  }
  return std::unexpected(import_io_error(error));
}

// The opened source must be the entry whose metadata was read first.
Result<void> check_same_entry(const platform::FileInfo& opened, const platform::FileInfo& seen) {
  if (opened.device != seen.device || opened.inode != seen.inode) return fail("IMPORT_FAILED", "import.changed");
  return {};
}

}  // namespace

// Looks without following a link, opens, then compares the two, and from there reads through the
// descriptor, so a later swap of the path has no effect. After an error the destination may hold
// part of the content and must not be used.
Result<void> copy_verified(const std::string& source, int destination, std::string_view expected_digest,
                           std::uint64_t expected_size, const CancelFlag& cancel) {
  auto info = platform::lstat(source);
  if (!info) return std::unexpected(import_io_error(info.error()));
  if (info->kind != platform::FileKind::regular) return fail("IMPORT_FAILED", "import.unsafePath");
  auto fd = platform::open_regular_read(source);
  if (!fd) return refuse_unopened(fd.error());
  auto opened = platform::fstat(fd->get());
  if (!opened) return std::unexpected(import_io_error(opened.error()));
  if (auto same = check_same_entry(*opened, *info); !same) return same;
  return copy_opened(fd->get(), destination, expected_digest, expected_size, cancel);
}

// The same sequence as copy_verified for an entry named in an open folder; here the open itself
// returns the metadata to compare.
Result<void> copy_verified_at(const platform::DirHandle& folder, std::string_view name, int destination,
                              std::string_view expected_digest, std::uint64_t expected_size, const CancelFlag& cancel) {
  auto info = platform::stat_at(folder, name);
  if (!info) return std::unexpected(import_io_error(info.error()));
  if (info->kind != platform::FileKind::regular) return fail("IMPORT_FAILED", "import.unsafePath");
  auto opened = platform::open_read_beneath_with_info(folder, name);
  if (!opened) return refuse_unopened(opened.error());
  if (auto same = check_same_entry(opened->info, *info); !same) return same;
  return copy_opened(opened->fd.get(), destination, expected_digest, expected_size, cancel);
}

// Takes a target already looked up, so the kept metadata stands in for the first look. A missing
// folder or file gives the error of a missing source.
Result<void> copy_verified_at(const HeldTarget& source, int destination, std::string_view expected_digest,
                              std::uint64_t expected_size, const CancelFlag& cancel) {
  if (!source.folder.valid() || !source.target.info) return std::unexpected(import_io_error(platform::OsError{ENOENT}));
  // The lookup that held the target has just read its own metadata: the entry opened must be
  // that regular file, which no second look would tell better.
  if (source.target.info->kind != platform::FileKind::regular) return fail("IMPORT_FAILED", "import.unsafePath");
  auto opened = platform::open_read_beneath_with_info(source.folder, source.name);
  if (!opened) return refuse_unopened(opened.error());
  if (auto same = check_same_entry(opened->info, *source.target.info); !same) return same;
  return copy_opened(opened->fd.get(), destination, expected_digest, expected_size, cancel);
}

// Resolves the path again from the root, so a folder swapped on the way since `held` was taken is
// noticed even if the file in it has the right content. The hash is then checked on the new
// lookup, not on the old one.
Result<void> target_still_original(const InstallationRoot& root, std::string_view relative,
                                   GameCheckThrottle& throttle, const HeldTarget& held,
                                   const std::optional<std::string>& expectation) {
  auto again = hold_target(root, relative);
  if (!again) return std::unexpected(again.error());
  if (!same_folder_and_name(*again, held)) return fail("IMPORT_FAILED", "import.changed");
  return held_target_still_original(throttle, *again, expectation);
}

// The game is asked about first, as that is often answered from the throttle, while the match has
// to hash the whole target. A differing hash, a vanished target and one that appeared unexpectedly
// all give import.changed.
Result<void> held_target_still_original(GameCheckThrottle& throttle, const HeldTarget& held,
                                        const std::optional<std::string>& expectation) {
  if (auto game = check_game_not_running(throttle); !game) return game;
  auto matches = held_target_matches_hash(held, expectation);
  if (!matches) return std::unexpected(matches.error());
  if (!*matches) return fail("IMPORT_FAILED", "import.changed");
  return {};
}

// Removes the temporaries that were prepared but not moved into place. The batch keeps their names
// and not their handles, so each folder is opened again and must have the recorded device and
// inode; otherwise an entry of the same name in another folder could be deleted. Failures are
// passed over.
ReplacementBatch::~ReplacementBatch() {
  for (const Prepared& prepared : prepared_) {
    // An empty temporary name marks a slot that was reserved but whose preparation did not finish.
    if (prepared.in_place || prepared.temporary.empty()) continue;
    auto folder = platform::open_directory_beneath(root_.handle, prepared.folder.empty() ? "." : prepared.folder);
    if (!folder) continue;
    auto info = platform::fstat(folder->get());
    if (!info || info->device != prepared.folder_info.device || info->inode != prepared.folder_info.inode) continue;
    (void)platform::unlink_at(*folder, prepared.temporary);
  }
}

// Adds an empty slot and returns its index. prepared_ has no lock, so slots must not be reserved
// while others are being filled on another thread; reserve first, then call prepare_at with
// separate indices.
std::size_t ReplacementBatch::reserve() {
  prepared_.emplace_back();
  return prepared_.size() - 1;
}

// A failed preparation keeps its slot, which stays empty: the flush and the destructor skip it and
// put_in_place refuses it. Indices handed out earlier therefore stay valid.
Result<std::size_t> ReplacementBatch::prepare(const std::string& source, std::string_view relative,
                                              std::string_view digest, std::uint64_t size,
                                              const std::optional<std::string>& expectation,
                                              GameCheckThrottle& throttle) {
  const std::size_t index = reserve();
  if (auto made = prepare_at(index, source, relative, digest, size, expectation, throttle); !made) {
    return std::unexpected(made.error());
  }
  return index;
}

Result<std::size_t> ReplacementBatch::prepare(const std::string& source, std::string_view relative,
                                              HeldTarget held, std::string_view digest, std::uint64_t size,
                                              const std::optional<std::string>& expectation,
                                              GameCheckThrottle& throttle) {
  const std::size_t index = reserve();
  if (auto made = prepare_at(index, source, relative, std::move(held), digest, size, expectation, throttle); !made) {
    return std::unexpected(made.error());
  }
  return index;
}

// The game is asked about before the target is even looked up; the overload called at the end asks
// again, which the throttle answers while its interval lasts.
Result<void> ReplacementBatch::prepare_at(std::size_t index, const std::string& source, std::string_view relative,
                                          std::string_view digest, std::uint64_t size,
                                          const std::optional<std::string>& expectation, GameCheckThrottle& throttle) {
  if (auto game = check_game_not_running(throttle); !game) return game;
  auto held = targets_.hold(relative);
  if (!held) return std::unexpected(held.error());
  return prepare_at(index, source, relative, std::move(*held), digest, size, expectation, throttle);
}

Result<void> ReplacementBatch::prepare_at(std::size_t index, const std::string& source, std::string_view relative,
                                          HeldTarget held_target, std::string_view digest, std::uint64_t size,
                                          const std::optional<std::string>& expectation, GameCheckThrottle& throttle) {
  if (auto game = check_game_not_running(throttle); !game) return game;
  const HeldTarget* held = &held_target;
  // The folder that would hold the target is missing: nothing can be put in it.
  if (!held->folder.valid()) return std::unexpected(import_io_error(platform::OsError{ENOENT}));

  // The kernel applies the umask, so a new game file gets the mode any program's new file gets.
  auto temporary = TemporaryFile::create(held->folder, kReplacementPrefix, 0666);
  if (!temporary) return std::unexpected(temporary.error());
  // Once begun, this copy ends by finishing or failing; the caller has no way to cancel it.
  const CancelFlag never_cancelled;
  if (auto copied = copy_verified(source, temporary->fd(), digest, size, never_cancelled); !copied) return copied;
  platform::start_write_back(temporary->fd(), size);
  // The source passed its digest while being read, so a mismatch found on rereading the temporary
  // is the copy's failure and gets kCopyFailed.
  return hold_prepared(index, relative, *held, std::move(*temporary), digest, size, expectation, std::nullopt,
                       kCopyFailed);
}

// Moves a staged file into the target's folder when both are on one file system and copies it
// otherwise. After a move, an error in hold_prepared deletes the file, as the temporary then owns
// it; after a copy the staged file is still in its folder.
Result<void> ReplacementBatch::prepare_moved_at(std::size_t index, const platform::DirHandle& folder,
                                                std::string_view name, std::string_view relative, HeldTarget held,
                                                std::string_view digest, std::uint64_t size,
                                                const std::optional<std::string>& expectation,
                                                GameCheckThrottle& throttle) {
  if (auto game = check_game_not_running(throttle); !game) return game;
  if (!held.folder.valid()) return std::unexpected(import_io_error(platform::OsError{ENOENT}));
  auto moved = TemporaryFile::move_in(held.folder, kReplacementPrefix, folder, name);
  if (!moved) return std::unexpected(moved.error());
  // The move also took an entry out of the staging folder, so that folder is included in the
  // batch's flushes.
  if (*moved) {
    include_folder(folder);
    // Made private in the operation folder, it takes the mode a new game file gets; one that no
    // longer holds what was staged has changed, as a copied source would have.
    return hold_prepared(index, relative, held, std::move(**moved), digest, size, expectation,
                         platform::new_file_mode(0666), AppError("IMPORT_FAILED", "import.changed"));
  }
  // Tells that at least one staged file took the copying path, which leaves the original where it
  // was.
  copied_staged_.store(true);
  auto temporary = TemporaryFile::create(held.folder, kReplacementPrefix, 0666);
  if (!temporary) return std::unexpected(temporary.error());
  const CancelFlag never_cancelled;
  if (auto copied = copy_verified_at(folder, name, temporary->fd(), digest, size, never_cancelled); !copied) {
    return copied;
  }
  platform::start_write_back(temporary->fd(), size);
  return hold_prepared(index, relative, held, std::move(*temporary), digest, size, expectation, std::nullopt,
                       kCopyFailed);
}

// Verifies the temporary through its descriptor, sets its mode and only then fills the slot. Until
// the release at the end, each error return lets the temporary delete itself.
Result<void> ReplacementBatch::hold_prepared(std::size_t index, std::string_view relative, const HeldTarget& held,
                                             TemporaryFile temporary, std::string_view digest, std::uint64_t size,
                                             const std::optional<std::string>& expectation,
                                             std::optional<std::uint32_t> new_mode, const AppError& mismatch) {
  if (auto written = check_open_file(temporary.fd(), digest, size, mismatch); !written) return written;
  // The target's permission bits now, so the barrier makes them durable with the content; the
  // rename takes them again only if the target's change meanwhile.
  std::optional<std::uint32_t> mode = new_mode;
  // An existing target's bits win over new_mode: with a target at 0640 and a new_mode of 0644 the
  // file gets 0640. With neither, the mode from creation stays.
  if (held.target.info) mode = held.target.info->mode & 0777;
  if (mode) {
    if (auto moded = platform::change_mode(temporary.fd(), *mode); !moded) {
      return std::unexpected(import_io_error(moded.error()));
    }
  }

  Prepared& prepared = prepared_.at(index);
  // Kept only when it came from an existing target; put_in_place hands it on so that
  // rename_replacing can compare modes without opening the temporary.
  prepared.mode = held.target.info ? mode : std::nullopt;
  prepared.relative = std::string(relative);
  prepared.folder = parent_folder(held.target.relative);
  prepared.name = held.name;
  prepared.temporary = temporary.name();
  prepared.folder_info = held.folder_info;
  prepared.expectation = expectation;
  // From here the batch removes the temporary when it is not moved into place.
  (void)temporary.release_persisted();
  return {};
}

// Compares addresses, so one handle is listed once however many files were moved out of it. The
// pointer is kept, so the handle must outlive the flushes of this batch.
void ReplacementBatch::include_folder(const platform::DirHandle& folder) {
  std::lock_guard lock(included_mutex_);
  if (std::find(included_.begin(), included_.end(), &folder) == included_.end()) included_.push_back(&folder);
}

void ReplacementBatch::add_included(std::vector<platform::DurableEntry>& entries) const {
  std::lock_guard lock(included_mutex_);
  for (const platform::DirHandle* folder : included_) entries.push_back(platform::DurableEntry::open(folder->get()));
}

// Has to come before put_in_place: were the rename to reach the disk ahead of the content, a power
// cut could leave the target's name on an incomplete file.
Result<void> ReplacementBatch::make_prepared_durable() const {
  std::vector<platform::DurableEntry> entries;
  entries.reserve(prepared_.size());
  for (const Prepared& prepared : prepared_) {
    if (!prepared.in_place && !prepared.temporary.empty()) {
      entries.push_back(platform::DurableEntry::beneath(root_.handle, below(prepared.folder, prepared.temporary)));
    }
  }
  // Included folders join only when there is a temporary to flush; make_changes_durable adds them
  // before its own test and flushes them even if no target folder changed.
  if (entries.empty()) return {};
  add_included(entries);
  if (auto durable = platform::make_durable(entries, shared_flushes()); !durable) return explain(durable.error());
  return {};
}

// Looks up each prepared target again after a failed flush and returns the first lookup error,
// which says more than the bare system error. If all resolve, the original error is returned.
Result<void> ReplacementBatch::explain(const platform::OsError& error) const {
  // A link or another folder put in the way since is named by the target's path.
  for (const Prepared& prepared : prepared_) {
    if (prepared.temporary.empty()) continue;
    if (auto again = hold_target(root_, prepared.relative); !again) return std::unexpected(again.error());
  }
  return std::unexpected(import_io_error(error));
}

// Renames one prepared temporary over its target. On failure the slot is not marked, so the
// destructor still removes the temporary.
Result<void> ReplacementBatch::put_in_place(std::size_t index, GameCheckThrottle& throttle) {
  Prepared& prepared = prepared_.at(index);
  if (prepared.temporary.empty()) return fail("IMPORT_FAILED", "import.changed");
  auto held = targets_.hold(prepared.relative);
  if (!held) return std::unexpected(held.error());
  // The temporary is known by name within the folder it was made in. If the path now leads to
  // another folder, that name would be missing there or belong to something else.
  if (!held->folder.valid() || held->name != prepared.name ||
      held->folder_info.device != prepared.folder_info.device || held->folder_info.inode != prepared.folder_info.inode) {
    return fail("IMPORT_FAILED", "import.changed");
  }
  const HeldTarget& target = *held;
  // The first attempt follows the lookup above at once; a later one, after a pause, looks again.
  bool just_resolved = true;
  // The batch closed its descriptor at preparation, hence -1. Replacing is allowed only when a
  // target was expected; otherwise the no-replace rename makes the kernel refuse a file that
  // appears after the guard has looked.
  auto moved = rename_with_retry(
      target.folder, prepared.temporary, -1, target.name, prepared.expectation.has_value(),
      [&]() {
        // The exchange yields true once and leaves false behind, so the first attempt checks the
        // target just held and later ones resolve the path from the root again.
        if (std::exchange(just_resolved, false)) {
          return held_target_still_original(throttle, target, prepared.expectation);
        }
        return target_still_original(root_, prepared.relative, throttle, target, prepared.expectation);
      },
      prepared.mode);
  if (!moved) return moved;
  // The temporary's name no longer exists after the rename, so the destructor must pass over this
  // slot.
  prepared.in_place = true;
  note_changed_folder(prepared.folder);
  return {};
}

// A set, so ten files placed in one folder cost one flush of it. The root is noted as "".
void ReplacementBatch::note_changed_folder(std::string relative_folder) {
  std::lock_guard lock(changed_mutex_);
  changed_.insert(std::move(relative_folder));
}

Result<void> ReplacementBatch::make_changes_durable() const {
  std::vector<platform::DurableEntry> entries;
  std::set<std::string> changed;
  {
    std::lock_guard lock(changed_mutex_);
    // Copied under the lock, so that opening and flushing the folders does not hold up threads
    // noting further ones.
    changed = changed_;
  }
  entries.reserve(changed.size());
  for (const std::string& folder : changed) {
    // A folder removed after it changed (a roll-back removes the folders it emptied) has nothing
    // left to flush: its removal is in its parent, which is noted too.
    if (!folder.empty()) {
      auto there = platform::open_directory_beneath(root_.handle, folder);
      // Any other failure to open keeps the folder on the list, so that the flush meets the
      // problem instead of it being skipped silently.
      if (!there && there.error().number == ENOENT) continue;
    }
    entries.push_back(platform::DurableEntry::beneath(root_.handle, folder.empty() ? "." : folder));
  }
  add_included(entries);
  if (entries.empty()) return {};
  if (auto durable = platform::make_durable(entries, shared_flushes()); !durable) return explain(durable.error());
  return {};
}

// Runs a batch of one: content is flushed before the rename and the folder after it. An error
// before the rename leaves the target alone and the batch removes its temporary; one after it is
// reported with the new file already in place.
Result<void> install_verified_copy(const std::string& source, const InstallationRoot& root, std::string_view relative,
                                   std::string_view expected_digest, std::uint64_t expected_size,
                                   const std::optional<std::string>& expectation, GameCheckThrottle& throttle) {
  ReplacementBatch batch(root);
  auto prepared = batch.prepare(source, relative, expected_digest, expected_size, expectation, throttle);
  if (!prepared) return std::unexpected(prepared.error());
  if (auto durable = batch.make_prepared_durable(); !durable) return durable;
  if (auto moved = batch.put_in_place(*prepared, throttle); !moved) return moved;
  if (auto durable = batch.make_changes_durable(); !durable) return durable;

  // What the game will read: the target found again from the root.
  auto again = hold_target(root, relative);
  if (!again) return std::unexpected(again.error());
  // The digest is passed as a present expectation, so a target that is missing now counts as a
  // mismatch and does not pass.
  auto installed = held_target_matches_hash(*again, std::string(expected_digest));
  if (!installed) return std::unexpected(installed.error());
  if (!*installed) return fail("IMPORT_FAILED", "import.verifyFailed");
  return {};
}

// For a caller with only the root's path: the root is opened for this one install and stays open
// until it returns.
Result<void> install_verified_copy(const std::string& source, const std::string& root, std::string_view relative,
                                   std::string_view expected_digest, std::uint64_t expected_size,
                                   const std::optional<std::string>& expectation, GameCheckThrottle& throttle) {
  auto opened = open_installation_root(root);
  if (!opened) return std::unexpected(opened.error());
  return install_verified_copy(source, *opened, relative, expected_digest, expected_size, expectation, throttle);
}

}  // namespace varnwick
