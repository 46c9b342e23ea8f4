// A record of what reached the disk: every call that changes it and every flush, in order, with
// what each flush made durable (a file's content, a folder's names). From the record it builds
// the state that a power cut after any step would leave: a file's content kept only up to its
// last fsync (or fdatasync), a name created, renamed or removed only when its folder was flushed
// after. It plays one of two kinds of file system, and tells the program which (through the
// fault plan's file-system kind):
//   Syncfs::flushes_all     ext4 and the like: a syncfs counts as a flush of every file and
//                           folder under the root on its file system;
//   Syncfs::flushes_nothing a FUSE file system: a syncfs answers success and makes nothing
//                           durable; only each entry's own flush counts.
//
// Usage:
//   FlushRecorder recorder(dir.path());          // the tree as it is now counts as durable
//   {
//     ScopedPlan installed(recorder);
//     write_preferences_file(dir.path(), next);
//   }
//   for (std::size_t i : recorder.indices_of(platform::Op::rename_at))
//     EXPECT_TRUE(recorder.flushed_before_next_change_elsewhere(i));
//   for (std::size_t step = 0; step <= recorder.events().size(); ++step) {
//     TempDir cut;
//     recorder.build_power_cut_state(step, cut.path());
//     ... read what is there ...
//   }
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/platform/fault.h"

namespace varnwick::testing {

// A file or folder by identity: device and inode.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  auto operator<=>(const FileId&) const = default;
  bool known() const { return device != 0 || inode != 0; }
};

// The identity of `path` itself (no link followed); unknown when it cannot be read.
FileId file_id(const std::string& path);

class FlushRecorder final : public platform::FaultPlan {
 public:
  enum class Kind { change, file_flush, folder_flush, barrier };

  struct Entry {
    enum class Type { file, folder, link, other } type = Type::other;
    FileId id;
    std::string link_target;
  };
  using Listing = std::map<std::string, Entry>;

  struct Event {
    Kind kind = Kind::change;
    platform::Op op = platform::Op::lstat;
    FileId folder;       // the folder changed in or flushed; unknown for a change by descriptor
    std::string name;    // the name or path given
    FileId to_folder;    // a rename's target folder
    std::string to_name;
    FileId file;         // a change or flush by file descriptor: the file
    std::string content; // file_flush: the content made durable
    Listing names;       // folder_flush: the names made durable
    std::uint64_t device = 0;                    // barrier: its file system
    std::map<FileId, Listing> barrier_folders;   // barrier: every folder's names made durable
    std::map<FileId, std::string> barrier_contents;  // barrier: every file's content
    // A change that made `file` where nothing stood: the file system may have given it the inode
    // number of one deleted before, so nothing made durable under that number is its own.
    bool fresh = false;
  };

  enum class Syncfs { flushes_all, flushes_nothing };

  // Takes everything under `root` as durable.
  explicit FlushRecorder(std::string root, Syncfs syncfs = Syncfs::flushes_all);
  ~FlushRecorder() override;
  FlushRecorder(const FlushRecorder&) = delete;
  FlushRecorder& operator=(const FlushRecorder&) = delete;

  std::vector<Event> events() const;
  // The indices of the events of `op`, in order.
  std::vector<std::size_t> indices_of(platform::Op op) const;
  // True when the change at `index` (made in folder D) is followed by a flush of D (or a barrier
  // on its file system) before any change in another folder, and before the record ends.
  bool flushed_before_next_change_elsewhere(std::size_t index) const;
  // True when the change at `index` (made in folder D) is followed by a flush of D or a barrier
  // on its file system before the event `before` (or before the record ends, with none).
  bool flushed_before(std::size_t index, std::optional<std::size_t> before = std::nullopt) const;
  // True when the last write (write or pwrite) of the file that the change at `index` renames or
  // names, made before it, was followed by an fsync of that file or a barrier before `index`.
  bool content_durable_before(std::size_t index) const;
  // The changes before `index` that a power cut at `index` could still lose: for each, a
  // description ("write_at NAME" and the like). A file's write is kept once the file was
  // flushed, or a barrier ran on its file system; a change of names once its folder was flushed
  // or a barrier ran. Changes to the file that the event at `index` renames are left out (the
  // rename is what makes its name count). Empty when everything before `index` is on disk.
  std::vector<std::string> not_durable_before(std::size_t index) const;

  // Writes into the empty folder `target` the tree under the root that a power cut after the
  // first `steps` events would leave.
  void build_power_cut_state(std::size_t steps, const std::string& target) const;

  std::optional<int> on_call(const platform::Call& call) override;
  void after_call(const platform::Call& call) override;
  // The kind it plays, for every file system.
  std::optional<std::uint64_t> file_system_type(int fd) override;
  Syncfs syncfs() const { return syncfs_; }

 private:
  void materialize(const FileId& folder, const std::string& target, const std::map<FileId, Listing>& folders,
                   const std::map<FileId, std::string>& contents) const;

  std::string root_;
  Syncfs syncfs_;
  FileId root_id_;
  // Keeps every file or folder that a call is about to delete or replace open until the record
  // ends: the file system cannot give its inode number to a new file meanwhile, which the record
  // would take for the old one (its flushed content under the old one's durable name).
  void keep_alive(int folder, std::string_view name);

  mutable std::mutex mutex_;
  std::vector<int> kept_;
  std::map<FileId, Listing> initial_folders_;
  std::map<FileId, std::string> initial_contents_;
  std::vector<Event> events_;
};

// Both kinds of file system the recorder plays, for a power-cut series to run over, and a name
// for each (a test parameter's).
inline constexpr FlushRecorder::Syncfs kBothSyncfsKinds[] = {FlushRecorder::Syncfs::flushes_all,
                                                            FlushRecorder::Syncfs::flushes_nothing};
const char* syncfs_kind_name(FlushRecorder::Syncfs syncfs);
// For gtest: the same name.
void PrintTo(FlushRecorder::Syncfs syncfs, std::ostream* os);

// The steps after which a power-cut series cuts, of a record of `events` events: every one when
// `stride` is 1; otherwise every `stride`-th, each step that ends right after a rename or a
// removal (a journal status, a replacement, a deletion takes effect there, and whatever it
// relies on must be on disk), and the last. In ascending order, from 0 to `events`.
std::vector<std::size_t> power_cut_steps(const FlushRecorder& recorder, std::size_t stride = 1);

// Installs any plan for its lifetime.
class ScopedPlan {
 public:
  explicit ScopedPlan(platform::FaultPlan& plan) { platform::install_fault_plan(&plan); }
  ~ScopedPlan() { platform::install_fault_plan(nullptr); }
  ScopedPlan(const ScopedPlan&) = delete;
  ScopedPlan& operator=(const ScopedPlan&) = delete;
};

}  // namespace varnwick::testing
