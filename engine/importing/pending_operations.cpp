#include "engine/importing/pending_operations.h"

#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "engine/core/index_workers.h"
#include "engine/importing/transaction/operation_area.h"

#include "engine/core/file_io.h"
#include "engine/core/host_path.h"
#include "engine/core/path_guards.h"
#include "engine/importing/transaction/journal_reader.h"
#include "engine/platform/dir_handle.h"
#include "engine/platform/os.h"

namespace varnwick {

namespace {

// Entries looked at before a folder stops passing for one that never started.
constexpr std::size_t kAbandonedFolderMaxEntries = 16;

bool is_journal_temporary_name(std::string_view name) {
  if (name.size() != kJournalTemporaryPrefix.size() + kJournalTemporaryRandomChars ||
      !name.starts_with(kJournalTemporaryPrefix)) {
    return false;
  }
  for (char c : name.substr(kJournalTemporaryPrefix.size())) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

bool operation_never_started(const std::string& folder) {
  auto held = platform::pin_directory(folder);
  if (!held) return false;
  auto journal = platform::stat_at(*held, kJournalFileName);
  if (journal || journal.error().number != ENOENT) return false;
  auto listing = platform::list_bounded(*held, kAbandonedFolderMaxEntries);
  if (!listing || listing->more || listing->error) return false;
  for (const platform::DirEntry& entry : listing->entries) {
    if (!is_journal_temporary_name(entry.name)) return false;
  }
  return true;
}

Result<std::vector<std::string>> list_operation_entries(const std::string& operations_folder) {
  // The area is never read past its limit: a folder of millions of entries is refused after
  // one entry more.
  auto listing = platform::list_bounded(operations_folder, kOperationsMaxEntries);
  if (!listing) return std::unexpected(import_io_error(listing.error()));
  if (listing->error) return std::unexpected(import_io_error(*listing->error));
  if (listing->more) return fail("IMPORT_FAILED", "import.limit");
  std::vector<std::string> names;
  names.reserve(listing->entries.size());
  for (platform::DirEntry& entry : listing->entries) names.push_back(std::move(entry.name));
  return names;
}

Result<std::optional<std::string>> existing_operations_dir(const std::string& data_directory) {
  std::string area = join_path(data_directory, kOperationsFolderName);
  auto info = platform::lstat(area);
  if (!info) {
    // Only an area that is not there holds nothing: a folder that cannot be looked up may still
    // hold a transaction waiting for recovery. ENOTDIR: the data directory is not a folder, so
    // it holds no area either.
    int err = info.error().number;
    if (err == ENOENT || err == ENOTDIR) return std::optional<std::string>();
    return std::unexpected(import_io_error(info.error()));
  }
  if (auto safe = ensure_safe_path(area); !safe) return std::unexpected(safe.error());
  return std::optional<std::string>(std::move(area));
}

OperationFacts operation_facts(const Journal& journal) {
  OperationFacts facts;
  facts.id = journal.id;
  facts.root = journal.root;
  facts.status = journal.status;
  facts.created_ms = journal.created_ms;
  facts.kind = journal.kind;
  facts.record_count = journal.records.size();
  for (const Record& record : journal.records) {
    if (record.before) ++facts.original_count;
  }
  facts.backup_deleted = journal.backup_deleted;
  facts.backup_purged = journal.backup_purged;
  facts.recovered_ms = journal.recovered_ms;
  if (journal.is_pending()) {
    facts.files.reserve(journal.records.size());
    for (const Record& record : journal.records) facts.files.push_back(record.path);
  }
  return facts;
}

namespace {

// What tells one journal file from another without reading it: a journal is only ever replaced
// by a rename, so a new text comes with a new inode and a new change time.
struct JournalSignature {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified_ns;
  std::optional<std::uint64_t> changed_ns;

  bool operator==(const JournalSignature&) const = default;
};

std::optional<JournalSignature> journal_signature(const std::string& operation_folder) {
  auto info = platform::lstat(join_path(operation_folder, kJournalFileName));
  // Without a change time a rewrite of the same size within one tick could pass unseen.
  if (!info || info->kind != platform::FileKind::regular || !info->changed_ns || !info->modified_ns) {
    return std::nullopt;
  }
  return JournalSignature{info->device, info->inode, info->size, info->modified_ns, info->changed_ns};
}

struct KnownJournal {
  JournalSignature signature;
  std::shared_ptr<const OperationFacts> facts;
  bool clean = false;  // a finished operation whose folder holds no leftovers
};

// The journals this run has read, by operation folder. Bounded: a run that met more folders
// than an area may hold starts afresh.
class KnownJournals {
 public:
  std::shared_ptr<const OperationFacts> find(const std::string& folder, const JournalSignature& signature) {
    std::lock_guard lock(mutex_);
    auto it = known_.find(folder);
    if (it == known_.end() || it->second.signature != signature) return nullptr;
    return it->second.facts;
  }

  void remember(const std::string& folder, const JournalSignature& signature,
                std::shared_ptr<const OperationFacts> facts) {
    std::lock_guard lock(mutex_);
    if (known_.size() >= kOperationsMaxEntries * 2) known_.clear();
    known_.insert_or_assign(folder, KnownJournal{signature, std::move(facts), false});
  }

  bool clean(const std::string& folder) {
    std::lock_guard lock(mutex_);
    auto it = known_.find(folder);
    return it != known_.end() && it->second.clean;
  }

  // Marks `folder` clean while its journal is still the one `facts` came from.
  void mark_clean(const std::string& folder, const std::shared_ptr<const OperationFacts>& facts) {
    std::lock_guard lock(mutex_);
    auto it = known_.find(folder);
    if (it != known_.end() && it->second.facts == facts) it->second.clean = true;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, KnownJournal> known_;
};

KnownJournals& known_journals() {
  static KnownJournals known;
  return known;
}

// "<n>.stage" with n in decimal without leading zeros.
bool is_staged_copy_name(std::string_view name) {
  constexpr std::string_view suffix = ".stage";
  if (!name.ends_with(suffix)) return false;
  const std::string_view number = name.substr(0, name.size() - suffix.size());
  if (number.empty() || (number.size() > 1 && number.front() == '0')) return false;
  return number.find_first_not_of("0123456789") == std::string_view::npos;
}

// The names in a finished operation's folder that a listing removes, in one pass over it; none
// when the folder cannot be listed.
std::optional<std::vector<std::string>> finished_leftovers(const platform::DirHandle& folder) {
  auto reader = platform::DirReader::open(folder);
  if (!reader) return std::nullopt;
  std::vector<std::string> names;
  for (;;) {
    auto entry = reader->next();
    if (!entry) return std::nullopt;
    if (!*entry) break;
    std::string& name = (*entry)->name;
    if (is_staged_copy_name(name) || is_journal_temporary_name(name)) names.push_back(std::move(name));
  }
  return names;
}

// Removes the regular files among `names` from `folder`, then makes the folder durable when it
// changed; whether every one is gone.
bool remove_leftovers(const platform::DirHandle& folder, const std::vector<std::string>& names,
                      std::size_t& removed) {
  bool all = true;
  bool changed = false;
  for (const std::string& name : names) {
    auto info = platform::stat_at(folder, name);
    if (!info) {
      if (info.error().number != ENOENT) all = false;
      continue;
    }
    // A folder or link of such a name is no leftover of this program's.
    if (info->kind != platform::FileKind::regular) continue;
    if (auto gone = platform::unlink_at(folder, name); !gone) {
      if (gone.error().number != ENOENT) all = false;
      continue;
    }
    changed = true;
    ++removed;
  }
  if (changed && !platform::make_durable(folder)) all = false;
  return all;
}

}  // namespace

Result<std::shared_ptr<const OperationFacts>> load_operation_facts(const std::string& operation_folder) {
  if (auto safe = ensure_safe_path(operation_folder); !safe) return std::unexpected(safe.error());
  const std::optional<JournalSignature> before = journal_signature(operation_folder);
  if (before) {
    if (auto known = known_journals().find(operation_folder, *before)) return known;
  }
  auto journal = load_journal(operation_folder);
  if (!journal) return std::unexpected(journal.error());
  auto facts = std::make_shared<const OperationFacts>(operation_facts(*journal));
  // Remembered only when the file stayed the same while it was read.
  if (before && journal_signature(operation_folder) == before) {
    known_journals().remember(operation_folder, *before, facts);
  }
  return facts;
}

namespace {

// The tidying every listing ends with (list_pending_operations): `finished` the finished
// operations listed, `never_started` the folders without a journal. How many entries it removed.
std::size_t tidy_operation_area(const std::string& operations_folder, const std::vector<const ListedOperation*>& finished,
                                const std::vector<std::string>& never_started, AreaLock lock) {
  struct Dirty {
    std::string folder;
    std::shared_ptr<const OperationFacts> facts;
    std::vector<std::string> names;
  };
  std::vector<Dirty> dirty;
  for (const ListedOperation* operation : finished) {
    const std::string& folder = operation->folder;
    if (known_journals().clean(folder)) continue;
    auto held = platform::pin_directory(folder);
    if (!held) continue;
    auto names = finished_leftovers(*held);
    if (!names) continue;
    if (names->empty()) {
      known_journals().mark_clean(folder, *operation->facts);
      continue;
    }
    dirty.push_back(Dirty{folder, *operation->facts, std::move(*names)});
  }
  if (dirty.empty() && never_started.empty()) return 0;

  // A journal temporary may be a write in progress, and a folder without a journal a
  // transaction that is just starting: only the holder of the lock knows that neither is.
  std::optional<OperationLock> taken;
  if (lock == AreaLock::not_held) {
    auto acquired = acquire_operation_lock(operations_folder);
    if (!acquired) return 0;
    taken.emplace(std::move(*acquired));
  }
  std::size_t removed = 0;
  for (const Dirty& found : dirty) {
    auto held = platform::pin_directory(found.folder);
    if (!held) continue;
    if (remove_leftovers(*held, found.names, removed)) known_journals().mark_clean(found.folder, found.facts);
  }
  if (!never_started.empty()) {
    auto area = platform::pin_directory(operations_folder);
    if (!area) return removed;
    bool changed = false;
    for (const std::string& folder : never_started) {
      // Looked at again under the lock: it may have gained its journal since.
      if (!operation_never_started(folder)) continue;
      auto held = platform::pin_directory(folder);
      if (!held) continue;
      auto listing = platform::list_bounded(*held, kAbandonedFolderMaxEntries);
      if (!listing || listing->more || listing->error) continue;
      // Only the journal writer's temporaries go; anything else that came in the meantime keeps
      // the folder (it is then not empty, and stays).
      std::vector<std::string> names;
      for (platform::DirEntry& entry : listing->entries) {
        if (is_journal_temporary_name(entry.name)) names.push_back(std::move(entry.name));
      }
      (void)remove_leftovers(*held, names, removed);
      if (platform::remove_directory_at(*area, path_last_component(folder))) {
        changed = true;
        ++removed;
      }
    }
    if (changed) (void)platform::make_durable(*area);
  }
  return removed;
}

// The area listed for list_pending_operations (`strict`: the lock file checked, and the first
// entry whose journal fails to load named in `first_failure`) or for list_operation_facts.
Result<std::vector<ListedOperation>> list_area(const std::string& operations_folder, AreaLock lock, bool strict,
                                               std::optional<AppError>* first_failure) {
  auto names = list_operation_entries(operations_folder);
  if (!names) return std::unexpected(names.error());
  std::vector<ListedOperation> listed;
  listed.reserve(names->size());
  std::vector<std::string> never_started;
  std::vector<std::optional<AppError>> lock_entry(names->size());
  std::vector<std::size_t> slots;  // the index in `names` of each listed operation
  for (std::size_t i = 0; i < names->size(); ++i) {
    const std::string& name = (*names)[i];
    std::string path = join_path(operations_folder, name);
    if (name == kOperationLockName) {
      if (!strict) continue;
      auto info = platform::lstat(path);
      if (!info) {
        lock_entry[i] = import_io_error(info.error());
      } else if (info->kind == platform::FileKind::symlink || info->kind == platform::FileKind::directory) {
        lock_entry[i] = AppError("IMPORT_FAILED", "import.unsafePath");
      }
      continue;
    }
    // A transaction stopped before its first journal has nothing to show and is no damage.
    if (operation_never_started(path)) {
      never_started.push_back(std::move(path));
      continue;
    }
    listed.push_back(ListedOperation{std::move(path), std::shared_ptr<const OperationFacts>()});
    slots.push_back(i);
  }
  IndexWorkers how;
  how.from = 4;
  (void)for_each_index(
      listed.size(),
      [&](std::size_t n) -> Result<void> {
        listed[n].facts = load_operation_facts(listed[n].folder);
        return {};
      },
      how);
  if (first_failure != nullptr) {
    std::size_t next = 0;
    for (std::size_t i = 0; i < names->size() && !*first_failure; ++i) {
      if (lock_entry[i]) {
        *first_failure = *lock_entry[i];
      } else if (next < slots.size() && slots[next] == i) {
        if (!listed[next].facts) *first_failure = listed[next].facts.error();
        ++next;
      }
    }
  }
  std::vector<const ListedOperation*> finished;
  for (const ListedOperation& operation : listed) {
    if (operation.facts && !(*operation.facts)->is_pending()) finished.push_back(&operation);
  }
  (void)tidy_operation_area(operations_folder, finished, never_started, lock);
  return listed;
}

}  // namespace

Result<std::vector<ListedOperation>> list_operation_facts(const std::string& operations_folder, AreaLock lock) {
  return list_area(operations_folder, lock, false, nullptr);
}

Result<std::vector<PendingOperation>> list_pending_operations(const std::string& operations_folder, AreaLock lock) {
  std::optional<AppError> failure;
  auto listed = list_area(operations_folder, lock, true, &failure);
  if (!listed) return std::unexpected(listed.error());
  if (failure) return std::unexpected(std::move(*failure));
  std::vector<PendingOperation> pending;
  for (const ListedOperation& operation : *listed) {
    const OperationFacts& facts = **operation.facts;
    if (!facts.is_pending()) continue;
    pending.push_back(PendingOperation{facts.id, facts.root, facts.status, facts.files, facts.created_ms,
                                       facts.record_count});
  }
  return pending;
}

Result<std::vector<PendingOperation>> pending_operations(const std::string& data_directory) {
  auto area = existing_operations_dir(data_directory);
  if (!area) return std::unexpected(area.error());
  if (!*area) return std::vector<PendingOperation>{};
  return list_pending_operations(**area);
}

}  // namespace varnwick
