#include "engine/scan/walk.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "engine/core/file_io.h"
#include "engine/core/game_names.h"
#include "engine/core/host_path.h"
#include "engine/core/index_workers.h"
#include "engine/core/utf8_text.h"
#include "engine/platform/dir_handle.h"

namespace varnwick {

namespace {

struct PendingFolder {
  std::string path;
  std::string relative;  // "" for the base folder
  std::uint64_t depth;
  std::uint64_t device;
  std::size_t node;  // its place in the walk's tree
};

// The folders and files of a walk as a tree, from which the files come out in byte order of
// their paths without comparing whole paths: a folder's entries are sorted by name, a folder's
// name taken with the "/" that follows it in the paths below it, and the folders are gone
// through in that order.
class WalkTree {
 public:
  WalkTree() : nodes_(1) {}

  // A new folder below `parent` named as the last component of `relative`; answers its node.
  std::size_t add_folder(std::size_t parent, std::string_view relative) {
    nodes_.push_back(Node{std::string(relative.substr(relative.rfind('/') + 1)), {}});
    nodes_[parent].entries.push_back(Entry{nodes_.size() - 1, true});
    return nodes_.size() - 1;
  }
  void add_file(std::size_t parent, ScannedFile file) {
    nodes_[parent].entries.push_back(Entry{files_.size(), false});
    files_.push_back(std::move(file));
  }

  // Every file added, by path in byte order.
  std::vector<ScannedFile> sorted_files() {
    std::vector<ScannedFile> out;
    out.reserve(files_.size());
    emit(0, out);
    return out;
  }

 private:
  struct Entry {
    std::size_t index;  // of a node, or of a file
    bool folder;
  };
  struct Node {
    std::string name;
    std::vector<Entry> entries;
  };

  std::string_view name_of(const Entry& entry) const {
    if (entry.folder) return nodes_[entry.index].name;
    const std::string& path = files_[entry.index].path;
    return std::string_view(path).substr(path.rfind('/') + 1);
  }

  // An entry with its name, looked up once for the sort of its folder.
  struct Named {
    std::string_view name;
    Entry entry;
  };

  // Byte order of the entries' names, a folder's followed by "/" (no name holds one).
  static bool before(const Named& a, const Named& b) {
    const std::string_view x = a.name;
    const std::string_view y = b.name;
    const std::size_t common = std::min(x.size(), y.size());
    if (const int order = x.substr(0, common).compare(y.substr(0, common)); order != 0) return order < 0;
    if (x.size() == y.size()) return !a.entry.folder && b.entry.folder;
    if (x.size() < y.size()) return !a.entry.folder || '/' < static_cast<unsigned char>(y[common]);
    return b.entry.folder && static_cast<unsigned char>(x[common]) < '/';
  }

  void emit(std::size_t node, std::vector<ScannedFile>& out) {
    // The names stay in place while the folder is gone through: only its own files move out,
    // each after the sort, and a folder's name never moves.
    std::vector<Named> entries;
    entries.reserve(nodes_[node].entries.size());
    for (const Entry& entry : nodes_[node].entries) entries.push_back(Named{name_of(entry), entry});
    std::sort(entries.begin(), entries.end(), before);
    for (const Named& named : entries) {
      if (named.entry.folder) {
        emit(named.entry.index, out);
      } else {
        out.push_back(std::move(files_[named.entry.index]));
      }
    }
  }

  std::vector<Node> nodes_;  // the base folder first
  std::vector<ScannedFile> files_;
};

// A name that can become a relative game path: valid UTF-8, no backslash (a Windows peer
// would read it as a separator).
bool is_usable_name(std::string_view name) {
  return name.find('\\') == std::string_view::npos && is_valid_utf8(name);
}

// Reads `root` and each folder of `prefix` below it as the walk reads an entry, each against
// the device of the folder above it; true when every one is such a folder. The root is read
// against itself: that it is a mount point of its own is no concern.
bool is_walkable_chain(ScanContext& context, const std::string& root, std::string_view prefix) {
  const std::vector<std::string_view> below = path_components(prefix);
  std::string path = root;
  std::optional<std::uint64_t> holder_device;
  for (std::size_t level = 0; level <= below.size(); ++level) {
    if (level > 0) path = join_path(path, below[level - 1]);
    auto info = platform::lstat(path);
    if (!info) {
      push_scan_warning(context, path, "errors.scanRead");
      return false;
    }
    switch (classify_walk_entry(*info, holder_device.value_or(info->device))) {
      case WalkEntry::folder:
        break;
      case WalkEntry::link:
        push_scan_warning(context, path, "errors.scanLink");
        return false;
      case WalkEntry::file:
      case WalkEntry::unreadable:
        push_scan_warning(context, path, "errors.scanRead");
        return false;
    }
    holder_device = info->device;
  }
  return true;
}

// The folder `path` open for listing, as list_bounded opens it (no link in its place).
platform::OsResult<platform::DirReader> open_listing(const std::string& path) {
  auto fd = platform::open_directory(path);
  if (!fd) return std::unexpected(fd.error());
  return platform::DirReader::take(platform::DirHandle(std::move(*fd)));
}

// An entry name that a listing can hold but no folder can: the walk refuses the installation.
bool is_impossible_name(std::string_view name) {
  return name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos;
}

// One folder read as the walk reads it: listed (at most `cap` entries, and one more to tell
// that more follow), then each entry's own metadata read by its name in the folder listed.
struct ListedFolder {
  bool opened = false;  // the listing could be opened
  platform::BoundedListing listing;
  // The metadata of the listing's entries, in its order; shorter when the cancel flag stopped it.
  std::vector<platform::OsResult<platform::FileInfo>> infos;
  std::exception_ptr thrown;  // a read that threw, passed on where the walk takes the folder
};

ListedFolder read_folder(const std::string& path, std::size_t cap, const CancelFlag& cancel) {
  ListedFolder out;
  auto reader = open_listing(path);
  if (!reader) return out;
  out.opened = true;
  out.listing = platform::list_bounded(*reader, cap);
  out.infos.reserve(out.listing.entries.size());
  for (const platform::DirEntry& entry : out.listing.entries) {
    // A set flag ends the walk before it takes the next entry.
    if (cancel.cancelled()) break;
    if (is_impossible_name(entry.name)) {
      out.infos.push_back(std::unexpected(platform::OsError{EINVAL}));
      continue;
    }
    out.infos.push_back(platform::stat_at(reader->folder(), entry.name));
  }
  return out;
}

// Whether the walk goes down into the entry `name` of a folder on `folder_device`.
bool descends_into(std::string_view name, const platform::OsResult<platform::FileInfo>& info,
                   std::uint64_t folder_device) {
  return info && classify_walk_entry(*info, folder_device) == WalkEntry::folder && !is_impossible_name(name) &&
         is_usable_name(name);
}

// Entries a scan takes in alone before folders are read ahead on other threads: small trees,
// those of tests among them, are read on the calling thread only, in a fixed order of calls,
// and a large one is alone for no longer than a few folders. A later walk of a scan that has
// already taken in as many reads ahead from its start.
constexpr std::uint64_t kReadAheadFromEntries = 512;

// Folders read ahead of the walk on a few threads. The walk still takes every folder, and every
// entry of it, in its own order: a folder read ahead only had its listing and its entries'
// metadata read earlier, by another thread. Each folder read ahead is listed up to the entry
// limit (the walk, which knows how much of it is left, cuts the listing itself), and the folders
// found in it are read ahead in turn, so the threads keep ahead of the walk. Reading ahead stops
// once the entries read ahead pass the limit or the cancel flag is set; a folder not read ahead
// is read by the walk itself.
class FolderReadAhead {
 public:
  FolderReadAhead(const CancelFlag& cancel, std::uint64_t max_entries, std::uint64_t max_depth, std::size_t threads)
      : cancel_(cancel), max_entries_(max_entries), max_depth_(max_depth) {
    for (std::size_t t = 0; t < threads; ++t) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // fewer threads: the walk reads what they do not
      }
    }
  }
  ~FolderReadAhead() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
  }  // the threads are joined here, after each has finished the folder in hand
  FolderReadAhead(const FolderReadAhead&) = delete;
  FolderReadAhead& operator=(const FolderReadAhead&) = delete;

  // Queues the folder to be read ahead; the folder queued last is read first, as the walk takes
  // the folder it met last first.
  void add(const std::string& path, std::uint64_t depth, std::uint64_t device) {
    std::lock_guard lock(mutex_);
    add_locked(path, depth, device);
  }

  // The folder `path` read, with `cap` as the walk's own listing would have it: read ahead, or
  // read now (the folders found in it then queued). Waits for a thread that is reading it.
  ListedFolder take(const std::string& path, std::uint64_t depth, std::uint64_t device, std::size_t cap) {
    std::unique_lock lock(mutex_);
    auto found = folders_.find(path);
    if (found == folders_.end() || found->second->state == State::queued) {
      // Not read ahead, or not yet begun: read here, and its folders queued for the threads.
      if (found != folders_.end()) found->second->state = State::reading;
      lock.unlock();
      ListedFolder listed = read_folder(path, cap, cancel_);
      lock.lock();
      queue_folders_of(path, depth, device, listed);
      return listed;
    }
    // A folder stays known once taken (its listing moved out): the queue may still point to it.
    // Folders queued meanwhile may move the map's entries, never the folder itself.
    Folder* folder = found->second.get();
    changed_.wait(lock, [&] { return folder->state == State::read; });
    ListedFolder listed = std::move(folder->listed);
    lock.unlock();
    cut_to(listed, cap);
    return listed;
  }

 private:
  enum class State { queued, reading, read };
  struct Folder {
    std::string path;
    std::uint64_t depth;
    std::uint64_t device;
    State state = State::queued;
    ListedFolder listed;
  };

  // A listing read ahead to the entry limit, cut to the walk's `cap` as list_bounded(cap) would
  // have read it: more entries than the cap mean that more follow, and no error after them.
  static void cut_to(ListedFolder& listed, std::size_t cap) {
    platform::BoundedListing& listing = listed.listing;
    if (listing.entries.size() <= cap) return;
    listing.entries.resize(cap);
    listing.more = true;
    listing.error.reset();
    if (listed.infos.size() > cap) listed.infos.resize(cap);
  }

  void add_locked(const std::string& path, std::uint64_t depth, std::uint64_t device) {
    // The walk fails on a folder too deep before it lists it; past the limit it stops.
    if (depth > max_depth_ || read_entries_ > max_entries_ || cancel_.cancelled()) return;
    auto [at, added] = folders_.try_emplace(path, nullptr);
    if (!added) return;
    at->second = std::make_unique<Folder>(Folder{path, depth, device, State::queued, {}});
    queued_.push_back(at->second.get());
    changed_.notify_one();
  }

  // Queues the folders the walk will go down into, in the order it meets them.
  void queue_folders_of(const std::string& path, std::uint64_t depth, std::uint64_t device,
                        const ListedFolder& listed) {
    read_entries_ += listed.listing.entries.size();
    for (std::size_t i = 0; i < listed.infos.size(); ++i) {
      const std::string& name = listed.listing.entries[i].name;
      if (descends_into(name, listed.infos[i], device)) add_locked(join_path(path, name), depth + 1, listed.infos[i]->device);
    }
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
      if (stopping_) return;
      Folder* folder = queued_.back();
      queued_.pop_back();
      if (folder->state != State::queued) continue;  // the walk took it first
      folder->state = State::reading;
      lock.unlock();
      ListedFolder listed;
      try {
        listed = read_folder(folder->path, static_cast<std::size_t>(std::min<std::uint64_t>(max_entries_, SIZE_MAX)),
                             cancel_);
      } catch (...) {
        listed = ListedFolder{};
        listed.thrown = std::current_exception();
      }
      lock.lock();
      if (!listed.thrown) queue_folders_of(folder->path, folder->depth, folder->device, listed);
      folder->listed = std::move(listed);
      folder->state = State::read;
      changed_.notify_all();
    }
  }

  const CancelFlag& cancel_;
  const std::uint64_t max_entries_;
  const std::uint64_t max_depth_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::uint64_t read_entries_ = 0;
  std::unordered_map<std::string, std::unique_ptr<Folder>> folders_;  // queued, being read or read
  std::vector<Folder*> queued_;                                      // last queued first
  std::vector<std::jthread> threads_;                                // last: joined first
};

}  // namespace

WalkEntry classify_walk_entry(const platform::FileInfo& info, std::uint64_t folder_device) {
  switch (info.kind) {
    case platform::FileKind::symlink: return WalkEntry::link;
    case platform::FileKind::directory: return info.device == folder_device ? WalkEntry::folder : WalkEntry::link;
    case platform::FileKind::regular: return WalkEntry::file;
    case platform::FileKind::other: break;
  }
  return WalkEntry::unreadable;
}

void push_scan_warning(ScanContext& context, std::string_view path, MessageKey message_key) {
  context.warnings.push_back({decode_utf8_lossy(path), message_key});
}

Result<WalkResult> walk_installation_files(ScanContext& context, const std::string& base,
                                           std::string_view prefix, const FileVisitor& visitor, bool lists) {
  WalkResult result;
  // The base folder's device tells a mount point below it; when it cannot be read the
  // listing below fails and gives the warning.
  std::uint64_t base_device = 0;
  if (auto info = platform::lstat(base)) base_device = info->device;

  WalkTree tree;
  std::vector<PendingFolder> stack;
  stack.push_back({base, std::string(), 0, base_device, 0});
  std::optional<FolderReadAhead> read_ahead;
  while (!stack.empty()) {
    PendingFolder folder = std::move(stack.back());
    stack.pop_back();
    if (context.cancel.cancelled()) return fail("CANCELLED", "scan.cancelled");
    if (folder.depth > context.max_depth) return fail("SCAN_LIMIT", "errors.scanLimit");

    // A large tree: the folders still to walk, and those found below them, are read ahead.
    if (!read_ahead && context.entries >= kReadAheadFromEntries) {
      if (const std::size_t threads = std::min(kMaxIndexWorkers, platform::usable_processor_count()); threads > 1) {
        read_ahead.emplace(context.cancel, context.max_entries, context.max_depth, threads);
        for (const PendingFolder& pending : stack) read_ahead->add(pending.path, pending.depth, pending.device);
      }
    }

    // The listing stops one entry past the budget left (that entry tells the limit is passed),
    // so a folder of millions of entries is never read whole.
    const std::uint64_t left = context.max_entries - std::min(context.entries, context.max_entries);
    const auto cap = static_cast<std::size_t>(std::min<std::uint64_t>(left, SIZE_MAX));
    // The folder stays open while its entries are read: each one's metadata is read by its name
    // in the folder listed, not by a path looked up again from the top.
    const ListedFolder listed = read_ahead ? read_ahead->take(folder.path, folder.depth, folder.device, cap)
                                           : read_folder(folder.path, cap, context.cancel);
    if (listed.thrown) std::rethrow_exception(listed.thrown);
    if (!listed.opened) {
      push_scan_warning(context, folder.path, "errors.scanRead");
      continue;
    }
    const platform::BoundedListing& listing = listed.listing;
    // A listing that fails midway still yields what it read; the folder gets its warning.
    if (listing.error) push_scan_warning(context, folder.path, "errors.scanRead");
    for (std::size_t i = 0; i < listing.entries.size(); ++i) {
      const platform::DirEntry& entry = listing.entries[i];
      if (context.cancel.cancelled() || i >= listed.infos.size()) return fail("CANCELLED", "scan.cancelled");
      if (++context.entries > context.max_entries) return fail("SCAN_LIMIT", "errors.scanLimit");

      // The entry's full path names it in warnings and in the stack; a file needs it for neither.
      auto path = [&] { return join_path(folder.path, entry.name); };
      if (is_impossible_name(entry.name)) return fail("INVALID_INSTALLATION", "errors.invalidInstallation");
      const platform::OsResult<platform::FileInfo>& info = listed.infos[i];
      if (!info) {
        push_scan_warning(context, path(), "errors.scanRead");
        continue;
      }
      const WalkEntry kind = classify_walk_entry(*info, folder.device);
      if (kind == WalkEntry::link) {
        push_scan_warning(context, path(), "errors.scanLink");
        continue;
      }
      if (kind == WalkEntry::unreadable || !is_usable_name(entry.name)) {
        push_scan_warning(context, path(), "errors.scanRead");
        continue;
      }
      std::string relative;
      relative.reserve(folder.relative.size() + 1 + entry.name.size());
      if (!folder.relative.empty()) relative.append(folder.relative).push_back('/');
      relative.append(entry.name);
      if (kind == WalkEntry::folder) {
        std::size_t node = 0;
        if (lists) {
          result.folders.push_back(relative);
          node = tree.add_folder(folder.node, relative);
        }
        stack.push_back({path(), std::move(relative), folder.depth + 1, info->device, node});
        continue;
      }
      if (visitor) visitor(prefix, relative, *info);
      ++context.files;
      if (info->size > kMaxScanBytes - context.bytes) return fail("SCAN_LIMIT", "errors.scanLimit");
      context.bytes += info->size;
      if (lists) tree.add_file(folder.node, {std::move(relative), info->size, info->modified_ms});
      if (context.files % kScanProgressEvery == 0) context.report_progress();
    }
    if (listing.more) {
      if (context.cancel.cancelled()) return fail("CANCELLED", "scan.cancelled");
      return fail("SCAN_LIMIT", "errors.scanLimit");
    }
  }
  std::stable_sort(result.folders.begin(), result.folders.end());
  result.files = tree.sorted_files();
  return result;
}

Result<WalkResult> walk_game_folder(ScanContext& context, const std::string& root, std::string_view prefix,
                                    const FileVisitor& visitor, bool lists) {
  // The tree as the game finds it on disk; its files keep the canonical prefix.
  const std::string on_disk = GameTreeSpellings::of(root).on_disk(prefix);
  if (!is_walkable_chain(context, root, on_disk)) return WalkResult{};
  return walk_installation_files(context, join_path(root, on_disk), prefix, visitor, lists);
}

std::optional<std::string> read_small_file(const std::string& path, std::uint64_t limit) {
  auto info = platform::lstat(path);
  if (!info || info->kind != platform::FileKind::regular || info->size > limit) return std::nullopt;
  auto text = read_file_capped(path, limit);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

}  // namespace varnwick
