/*
 * Records the platform layer's disk-changing calls as events and works out from them what a power
 * cut would leave behind. The constructor takes the tree it finds as durable; on_call looks at the
 * disk before a call, and after_call appends the event, with the names or content a flush has just
 * covered. The queries search that list by index, and build_power_cut_state replays its flushes
 * over the first snapshot into a new folder. Files are told apart by device and inode, because
 * names move. Both hooks of one call must run on the same thread, since thread-local variables
 * carry findings between them.
 */
#include "tests/support/flush_recorder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <stdexcept>

#include "engine/platform/dir_handle.h"

// The recorder runs inside the platform layer's calls, so it reads the disk with the C library
// directly: a call of the layer would come back to the recorder.
namespace varnwick::testing {

namespace {

FileId id_of(const struct stat& st) {
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// A bad descriptor gives the empty id, which known() tells apart. `is_folder` is then left
// untouched, so callers set it to false beforehand.
FileId fd_id(int fd, bool* is_folder = nullptr) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return {};
  if (is_folder != nullptr) *is_folder = S_ISDIR(st.st_mode);
  return id_of(st);
}

// Trailing slashes go first, so "a/b/" gives "a". A bare name gives "." and "/a" gives "/".
std::string folder_of(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string read_all(int fd) {
  std::string out;
  char buffer[65536];
  off_t offset = 0;
  for (;;) {
    // pread leaves the file offset alone, which matters because the descriptor belongs to the
    // recorded code and that code may go on writing through it. It must be open for reading, or
    // the result is empty.
    ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  return out;
}

FlushRecorder::Listing list_folder(int dirfd) {
  FlushRecorder::Listing listing;
  // A fresh descriptor is opened because the directory stream takes ownership of it and moves its
  // position. The caller's `dirfd` stays open and usable for the lookups below.
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return listing;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return listing;
  }
  // closedir also closes `fd`, so the explicit close belongs only to the branch where fdopendir
  // failed.
  std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
  while (struct dirent* ent = ::readdir(dir)) {
    std::string name(ent->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    // A name that disappears between the listing and this lookup is left out.
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    FlushRecorder::Entry entry;
    entry.id = id_of(st);
    if (S_ISREG(st.st_mode)) {
      entry.type = FlushRecorder::Entry::Type::file;
    } else if (S_ISDIR(st.st_mode)) {
      entry.type = FlushRecorder::Entry::Type::folder;
    } else if (S_ISLNK(st.st_mode)) {
      entry.type = FlushRecorder::Entry::Type::link;
      char target[4096];
      ssize_t n = ::readlinkat(dirfd, name.c_str(), target, sizeof target);
      // readlinkat writes no terminating NUL, so the length has to come from its result.
      if (n > 0) entry.link_target.assign(target, static_cast<std::size_t>(n));
    }
    listing.emplace(std::move(name), std::move(entry));
  }
  return listing;
}

// Everything under the folder `dirfd` as durable: its names, its files' content, its folders.
void snapshot_tree(int dirfd, const FileId& id, std::map<FileId, FlushRecorder::Listing>& folders,
                   std::map<FileId, std::string>& contents) {
  FlushRecorder::Listing listing = list_folder(dirfd);
  // Links are listed but never followed, so the walk stays inside the tree. Content is keyed by
  // identity: a file with two names appears in the listings twice but is stored once.
  for (const auto& [name, entry] : listing) {
    if (entry.type == FlushRecorder::Entry::Type::file) {
      int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        contents[entry.id] = read_all(fd);
        ::close(fd);
      }
    } else if (entry.type == FlushRecorder::Entry::Type::folder) {
      int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        snapshot_tree(fd, entry.id, folders, contents);
        ::close(fd);
      }
    }
  }
  // Moved only now, because the loop above still reads the listing.
  folders[id] = std::move(listing);
}

}  // namespace

FileId file_id(const std::string& path) {
  struct stat st {};
  // lstat gives a link's own identity, not its target's. A missing path gives the empty id.
  if (::lstat(path.c_str(), &st) != 0) return {};
  return id_of(st);
}

// The tree must already be in its starting state here, since everything found counts as flushed. A
// root that is itself a link is refused.
FlushRecorder::FlushRecorder(std::string root, Syncfs syncfs) : root_(std::move(root)), syncfs_(syncfs) {
  int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + root_);
  root_id_ = fd_id(fd);
  snapshot_tree(fd, root_id_, initial_folders_, initial_contents_);
  ::close(fd);
}

FlushRecorder::~FlushRecorder() {
  for (int fd : kept_) ::close(fd);
}

// An open descriptor keeps an inode in use after its last name is gone, so its number cannot pass
// to a new file and mix two files up in the events. O_PATH suffices for that and needs no read
// permission on the file. A name that does not exist leaves nothing to hold. The descriptors stay
// open until the recorder is destroyed.
void FlushRecorder::keep_alive(int folder, std::string_view name) {
  if (name.empty()) return;
  const std::string path(name);
  // A negative folder means that the name is a path of its own, not relative to a descriptor.
  const int fd = folder >= 0 ? ::openat(folder, path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)
                             : ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  std::lock_guard lock(mutex_);
  kept_.push_back(fd);
}

std::optional<std::uint64_t> FlushRecorder::file_system_type(int) {
  // The reported type goes with how after_call records syncfs: ext when it counts as a full flush,
  // fuse when it covers nothing. The real file system is not consulted.
  return syncfs_ == Syncfs::flushes_all ? platform::file_system_type::ext : platform::file_system_type::fuse;
}

std::vector<FlushRecorder::Event> FlushRecorder::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::size_t> FlushRecorder::indices_of(platform::Op op) const {
  std::lock_guard lock(mutex_);
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < events_.size(); ++i) {
    if (events_[i].op == op) out.push_back(i);
  }
  return out;
}

// Searches forward from the change, and the first decisive event settles it. Rename in A, write to
// a file, flush A gives true, since a write through a file descriptor carries no folder. Rename in
// A, create in B, flush A gives false. Further changes in A itself do not matter, but reaching the
// end without a flush gives false.
bool FlushRecorder::flushed_before_next_change_elsewhere(std::size_t index) const {
  std::lock_guard lock(mutex_);
  if (index >= events_.size() || !events_[index].folder.known()) return false;
  const FileId folder = events_[index].folder;
  for (std::size_t i = index + 1; i < events_.size(); ++i) {
    const Event& e = events_[i];
    if (e.kind == Kind::folder_flush && e.folder == folder) return true;
    if (e.kind == Kind::barrier && e.device == folder.device) return true;
    if (e.kind == Kind::change && e.folder.known() && e.folder != folder) return false;
  }
  return false;
}

// Looser than the check above: changes in other folders may come in between. The event at `before`
// is not counted itself, and without a bound the search runs to the last event.
bool FlushRecorder::flushed_before(std::size_t index, std::optional<std::size_t> before) const {
  std::lock_guard lock(mutex_);
  if (index >= events_.size() || !events_[index].folder.known()) return false;
  const FileId folder = events_[index].folder;
  const std::size_t end = before ? std::min(*before, events_.size()) : events_.size();
  for (std::size_t i = index + 1; i < end; ++i) {
    const Event& e = events_[i];
    if (e.kind == Kind::folder_flush && e.folder == folder) return true;
    if (e.kind == Kind::barrier && e.device == folder.device) return true;
  }
  return false;
}

// Walks back from `index`, and the nearest flush or write of the file decides: write, flush,
// rename is durable at the rename, while flush, write, rename is not. With neither recorded there
// is nothing to lose, so the answer is true.
bool FlushRecorder::content_durable_before(std::size_t index) const {
  std::lock_guard lock(mutex_);
  if (index >= events_.size()) return false;
  const FileId file = events_[index].file;
  if (!file.known()) return false;
  // The test comes before the decrement, so index 3 visits 2, 1, 0 and stops without the unsigned
  // counter wrapping.
  for (std::size_t i = index; i-- > 0;) {
    const Event& e = events_[i];
    if (e.kind == Kind::file_flush && e.file == file) return true;
    if (e.kind == Kind::barrier && e.device == file.device) return true;
    if (e.kind == Kind::change && (e.op == platform::Op::write || e.op == platform::Op::pwrite) && e.file == file) {
      return false;
    }
  }
  return true;
}

// Checks each change before `index` for a later flush, still before `index`, that covers it, and
// returns a readable line for each one without. An index past the end checks the whole record.
std::vector<std::string> FlushRecorder::not_durable_before(std::size_t index) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> lost;
  const std::size_t end = std::min(index, events_.size());
  // Changes to the file that the event at `index` concerns are left out of the report; whether its
  // content is durable is what content_durable_before answers.
  const FileId renamed = index < events_.size() ? events_[index].file : FileId{};
  // The search starts after the change: a flush that came earlier cannot have covered it.
  auto flushed_later = [&](std::size_t i, auto&& covers) {
    for (std::size_t j = i + 1; j < end; ++j) {
      if (covers(events_[j])) return true;
    }
    return false;
  };
  // A folder removed before `index`: what changed in it no longer matters once its removal is on
  // disk, which its parent's check covers.
  std::set<FileId> removed;
  for (std::size_t i = 0; i < end; ++i) {
    if (events_[i].op == platform::Op::remove_directory_at && events_[i].file.known()) removed.insert(events_[i].file);
  }
  for (std::size_t i = 0; i < end; ++i) {
    const Event& e = events_[i];
    if (e.kind != Kind::change) continue;
    if (renamed.known() && e.file == renamed) continue;
    // These alter the file itself and need a flush of that file. Other changes alter names and
    // need a flush of the folder holding them; a barrier on the device serves for both.
    const bool content = e.op == platform::Op::write || e.op == platform::Op::pwrite || e.op == platform::Op::chmod;
    bool durable = true;
    if (content) {
      durable = !e.file.known() || flushed_later(i, [&](const Event& f) {
        return (f.kind == Kind::file_flush && f.file == e.file) || (f.kind == Kind::barrier && f.device == e.file.device);
      });
    } else {
      // A move between folders changes two listings, and both must be flushed: one flush could
      // leave the file under both names or under none. Other changes leave `to_folder` empty, and
      // it is skipped.
      for (const FileId& folder : {e.folder, e.to_folder}) {
        if (!folder.known() || removed.contains(folder)) continue;
        durable = durable && flushed_later(i, [&](const Event& f) {
          return (f.kind == Kind::folder_flush && f.folder == folder) ||
                 (f.kind == Kind::barrier && f.device == folder.device);
        });
      }
    }
    if (!durable) lost.push_back(std::string(platform::op_name(e.op)) + " " + e.name + (e.to_name.empty() ? "" : " -> " + e.to_name));
  }
  return lost;
}

namespace {
// The folder a remove_directory_at is about to remove, seen before the call: afterwards it is gone.
thread_local FileId removing;
// Whether the name a creating call is about to make was free before the call: only then is what
// stands there afterwards a new file or folder.
thread_local bool name_was_free = false;

// Linking is not among these, because a second name makes no new file.
bool creates(platform::Op op) {
  using platform::Op;
  return op == Op::create_new || op == Op::create_new_at || op == Op::make_directory || op == Op::make_directory_at;
}
}  // namespace

std::optional<int> FlushRecorder::on_call(const platform::Call& call) {
  using platform::Op;
  // Holds on to whatever the call is about to strip of a name. For a rename that is the file
  // standing at the target, which gets replaced; the moved file keeps existing under its new name.
  switch (call.op) {
    case Op::unlink_at:
    case Op::remove_directory_at: keep_alive(call.fd, call.name); break;
    case Op::rename_at: keep_alive(call.to_fd, call.to_name); break;
    case Op::unlink:
    case Op::remove_directory: keep_alive(-1, call.name); break;
    case Op::rename: keep_alive(-1, call.to_name); break;
    default: break;
  }
  // Cleared on every call, so that nothing from an earlier call on this thread reaches after_call.
  removing = {};
  name_was_free = false;
  if (creates(call.op)) {
    struct stat st {};
    const std::string name(call.name);
    // A failed lookup is read as a free name.
    name_was_free = call.fd >= 0 ? ::fstatat(call.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0
                                 : ::lstat(name.c_str(), &st) != 0;
  }
  if (call.op == platform::Op::remove_directory_at && call.fd >= 0) {
    struct stat st {};
    const std::string name(call.name);
    if (::fstatat(call.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) removing = id_of(st);
  }
  return std::nullopt;
}

void FlushRecorder::after_call(const platform::Call& call) {
  using platform::Op;
  const bool flush = call.op == Op::fsync || call.op == Op::fdatasync || call.op == Op::fsync_directory ||
                     call.op == Op::flush_directory;
  // Calls that leave the disk alone get no event, so they take up no index.
  if (!platform::changes_disk(call.op)) return;
  Event event;
  event.op = call.op;
  event.name = std::string(call.name);
  event.to_name = std::string(call.to_name);
  if (call.op == Op::syncfs && syncfs_ == Syncfs::flushes_nothing) {
    // Answered without a flush: a barrier of no file system, covering nothing.
    event.kind = Kind::barrier;
  } else if (call.op == Op::syncfs) {
    event.kind = Kind::barrier;
    event.device = fd_id(call.fd).device;
    // syncfs covers more than the folder it was given, so the whole tree is captured as it stands
    // now. It may span several file systems, hence the filter by device below.
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      std::map<FileId, Listing> folders;
      std::map<FileId, std::string> contents;
      snapshot_tree(fd, root_id_, folders, contents);
      ::close(fd);
      for (auto& [id, listing] : folders) {
        if (id.device == event.device) event.barrier_folders.emplace(id, std::move(listing));
      }
      for (auto& [id, content] : contents) {
        if (id.device == event.device) event.barrier_contents.emplace(id, std::move(content));
      }
    }
  } else if (flush) {
    int fd = call.fd;
    int opened = -1;
    // This call names its folder by path and not by descriptor, so the recorder opens one for
    // itself and closes it again below.
    if (call.op == Op::fsync_directory) {
      opened = ::open(event.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      fd = opened;
    }
    bool is_folder = false;
    FileId id = fd_id(fd, &is_folder);
    // fsync accepts files and folders alike, so the kind follows from what the descriptor is, not
    // from the operation. Names or content are copied at once, because later calls change them and
    // the replay needs this moment.
    if (is_folder) {
      event.kind = Kind::folder_flush;
      event.folder = id;
      event.names = list_folder(fd);
    } else {
      event.kind = Kind::file_flush;
      event.file = id;
      event.content = read_all(fd);
    }
    if (opened >= 0) ::close(opened);
  } else if (call.fd >= 0) {
    bool is_folder = false;
    FileId id = fd_id(call.fd, &is_folder);
    (is_folder ? event.folder : event.file) = id;
    if (is_folder && call.op == Op::remove_directory_at) {
      struct stat st {};
      // Only a name that is now gone was really removed. If it still stands, the event names no
      // removed folder, and not_durable_before goes on checking the changes inside it.
      if (::fstatat(call.fd, event.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) event.file = removing;
    }
    if (is_folder && (call.op == Op::create_new_at || call.op == Op::make_directory_at)) {
      // A new file or folder: which one, so that its own rename can be told apart later and
      // nothing an earlier owner of its inode number made durable is taken for its own.
      struct stat st {};
      if (::fstatat(call.fd, event.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) event.file = id_of(st);
    }
    if (call.to_fd >= 0) {
      event.to_folder = fd_id(call.to_fd);
      // A rename: the file it moved, now under its new name.
      struct stat st {};
      // Looked up after the call, so this is the file that now stands under the new name.
      if (::fstatat(call.to_fd, event.to_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) event.file = id_of(st);
    }
  } else if (!call.name.empty()) {
    // Without a descriptor the parent is found from the path's text.
    event.folder = file_id(folder_of(event.name));
    if (!call.to_name.empty()) event.to_folder = file_id(folder_of(event.to_name));
    if (call.op == Op::create_new || call.op == Op::make_directory) event.file = file_id(event.name);
  }
  // A second name changes the names of its new folder alone.
  if (call.op == Op::link_at) {
    event.folder = event.to_folder;
    event.to_folder = {};
  }
  // All three conditions count. A create that fails because the name is taken also finds a file
  // there afterwards; calling that one fresh would make the replay drop content that was already
  // durable.
  event.fresh = creates(call.op) && name_was_free && event.file.known();
  // The disk was read without the lock, which covers just the append.
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

// A cut after `steps` events; 0 gives the starting tree. Changes have no effect by themselves,
// only flushes do: after create, write, file flush, folder flush, a cut at 3 lacks the file and a
// cut at 4 has it with its content. Without the file flush it would be there but empty. `target`
// must exist and hold none of these names, since nothing is overwritten.
void FlushRecorder::build_power_cut_state(std::size_t steps, const std::string& target) const {
  std::lock_guard lock(mutex_);
  std::map<FileId, Listing> folders = initial_folders_;
  std::map<FileId, std::string> contents = initial_contents_;
  for (std::size_t i = 0; i < steps && i < events_.size(); ++i) {
    const Event& e = events_[i];
    // The file system may give a new file or folder the inode number of one deleted before: it
    // starts with no content and no names of its own until it is flushed.
    if (e.kind == Kind::change && e.fresh) {
      contents.erase(e.file);
      folders.erase(e.file);
    }
    if (e.kind == Kind::folder_flush) folders[e.folder] = e.names;
    if (e.kind == Kind::file_flush) contents[e.file] = e.content;
    if (e.kind == Kind::barrier) {
      // Only folders on the barrier's device are replaced; others keep their last durable names.
      for (const auto& [id, listing] : e.barrier_folders) folders[id] = listing;
      for (const auto& [id, content] : e.barrier_contents) contents[id] = content;
    }
  }
  materialize(root_id_, target, folders, contents);
}

void FlushRecorder::materialize(const FileId& folder, const std::string& target,
                                const std::map<FileId, Listing>& folders,
                                const std::map<FileId, std::string>& contents) const {
  auto listing = folders.find(folder);
  // A folder made and never flushed inside is empty after the cut.
  if (listing == folders.end()) return;
  // A file moved from A to B with only B flushed appears in both, because A still has its old
  // listing. Such names, and hard links too, become separate copies here.
  for (const auto& [name, entry] : listing->second) {
    const std::string path = target + "/" + name;
    switch (entry.type) {
      case Entry::Type::folder:
        // Permissions are not replayed: folders and files get fixed modes, narrowed by the umask.
        if (::mkdir(path.c_str(), 0755) != 0) throw std::runtime_error("mkdir " + path);
        materialize(entry.id, path, folders, contents);
        break;
      case Entry::Type::file: {
        int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error("create " + path);
        // Never flushed: the name survived but none of the content did.
        auto content = contents.find(entry.id);
        if (content != contents.end()) {
          const std::string& text = content->second;
          // A short write counts as failure, since it would pass for content lost in the cut.
          if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            ::close(fd);
            throw std::runtime_error("write " + path);
          }
        }
        ::close(fd);
        break;
      }
      case Entry::Type::link:
        if (::symlink(entry.link_target.c_str(), path.c_str()) != 0) throw std::runtime_error("symlink " + path);
        break;
      case Entry::Type::other:
        break;
    }
  }
}

const char* syncfs_kind_name(FlushRecorder::Syncfs syncfs) {
  return syncfs == FlushRecorder::Syncfs::flushes_all ? "SyncfsFlushesAll" : "SyncfsFlushesNothing";
}

// GoogleTest finds this by argument-dependent lookup and prints the name instead of raw bytes.
void PrintTo(FlushRecorder::Syncfs syncfs, std::ostream* os) { *os << syncfs_kind_name(syncfs); }

// Step n means a cut after the first n events, so the steps run from 0 up to and including the
// number of events. With 10 events and a stride of 4 that gives 0, 4, 8 and 10, plus each step
// right after a rename or removal, which no stride may skip.
std::vector<std::size_t> power_cut_steps(const FlushRecorder& recorder, std::size_t stride) {
  using platform::Op;
  const std::vector<FlushRecorder::Event> events = recorder.events();
  std::vector<std::size_t> steps;
  for (std::size_t step = 0; step <= events.size(); ++step) {
    bool after_effect = false;
    if (step > 0) {
      const Op op = events[step - 1].op;
      after_effect = op == Op::rename_at || op == Op::rename_no_replace_at || op == Op::rename ||
                     op == Op::rename_no_replace || op == Op::unlink_at || op == Op::unlink ||
                     op == Op::remove_directory_at || op == Op::remove_directory;
    }
    // The test for `stride <= 1` comes first and keeps a stride of 0 away from the division.
    if (stride <= 1 || step % stride == 0 || after_effect || step == events.size()) steps.push_back(step);
  }
  return steps;
}

}  // namespace varnwick::testing
