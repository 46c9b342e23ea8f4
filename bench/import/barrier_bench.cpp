// Barrier benchmark: the cost of one barrier (platform::make_durable) over a folder of freshly
// written files, both ways it can go: one syncfs of the file system, and a flush of each entry
// on several threads (with each file's write-back started as its writes end, as the import
// does). Each way is timed on a quiet file system and again while another process holds
// unwritten data on it (a `dd` of --dirty-mib MiB without a flush, run to its end first), since
// a syncfs writes back everything of its file system and a flush of each entry only its own.
//
//   barrier_bench WORK_FOLDER [--files N] [--size BYTES] [--dirty-mib M] [--runs R]
//
// WORK_FOLDER must lie on the file system to measure; the dirty file is written there and
// removed after each run. Prints, for each way and each load, the median barrier time over the
// runs and the data the kernel counted as dirty just before the barrier.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/support/child_process.h"
#include "engine/core/index_workers.h"
#include "engine/platform/dir_handle.h"
#include "engine/platform/fault.h"

namespace {

namespace fs = std::filesystem;
namespace platform = varnwick::platform;

// Gives every file system the kind of the way measured: ext4 (one syncfs) or vfat (each entry
// flushed, write-back started early), whatever the work folder's own kind is.
class WayOfFlushing final : public platform::FaultPlan {
 public:
  explicit WayOfFlushing(std::uint64_t type) : type_(type) {}
  std::optional<int> on_call(const platform::Call&) override { return std::nullopt; }
  std::optional<std::uint64_t> file_system_type(int) override { return type_; }

 private:
  std::uint64_t type_;
};

// Dirty page-cache data now, in MiB (/proc/meminfo).
double dirty_mib() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  double kib = 0;
  std::string unit;
  while (in >> key >> kib >> unit) {
    if (key == "Dirty:") return kib / 1024.0;
  }
  return 0;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One barrier over `files` new files of `size` bytes in a fresh folder below `work`; its
// seconds, or a negative number on failure. `dirty`: the MiB of dirty data just before it.
double one_barrier(const std::string& work, std::uint64_t type, int files, std::size_t size, int dirty_load_mib,
                   double& dirty) {
  const std::string folder = work + "/barrier";
  fs::remove_all(folder);
  fs::create_directories(folder);
  if (dirty_load_mib > 0) {
    // Another program's unwritten data on the same file system.
    const std::string of = "of=" + work + "/dirty.bin";
    if (varnwick::bench::run_process({"dd", "if=/dev/zero", of, "bs=1M", "count=" + std::to_string(dirty_load_mib),
                                      "status=none"}) != 0) {
      return -1;
    }
  } else {
    (void)varnwick::bench::run_process({"sync"});
  }
  WayOfFlushing way(type);
  platform::install_fault_plan(&way);
  auto held = platform::pin_directory(folder);
  if (!held) return -1;
  const std::string content(size, 'x');
  std::vector<platform::DurableEntry> entries;
  entries.push_back(platform::DurableEntry::open(held->get()));
  for (int i = 0; i < files; ++i) {
    const std::string name = std::to_string(i) + ".stage";
    auto fd = platform::create_new_at(*held, name);
    if (!fd || !platform::write_all(fd->get(), content)) return -1;
    platform::start_write_back(fd->get());
    entries.push_back(platform::DurableEntry::data_beneath(*held, name));
  }
  dirty = dirty_mib();
  const auto start = std::chrono::steady_clock::now();
  const bool durable = platform::make_durable(entries, varnwick::shared_flushes()).has_value();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  platform::install_fault_plan(nullptr);
  fs::remove(work + "/dirty.bin");
  return durable ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') {
    fmt::print(stderr, "usage: {} WORK_FOLDER [--files N] [--size BYTES] [--dirty-mib M] [--runs R]\n", argv[0]);
    return 2;
  }
  int files = 1000;
  std::size_t size = 4096;
  int dirty_load = 2048;
  int runs = 3;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--files") == 0) files = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--size") == 0) size = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--dirty-mib") == 0) dirty_load = std::max(0, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  const std::string work = fs::absolute(argv[1]).string();
  fs::create_directories(work);
  fmt::print("\n{:<22} {:>10} {:>8} {:>10} {:>12}\n", "way", "other MiB", "files", "barrier s", "dirty MiB");
  struct Way {
    const char* name;
    std::uint64_t type;
  };
  const Way ways[] = {{"one syncfs", platform::file_system_type::ext},
                      {"each entry (threads)", platform::file_system_type::vfat}};
  for (const int load : {0, dirty_load}) {
    for (const Way& way : ways) {
      std::vector<double> times;
      std::vector<double> dirties;
      for (int r = 0; r < runs; ++r) {
        double dirty = 0;
        const double seconds = one_barrier(work, way.type, files, size, load, dirty);
        if (seconds < 0) {
          fmt::print(stderr, "{}: the barrier failed\n", way.name);
          return 1;
        }
        times.push_back(seconds);
        dirties.push_back(dirty);
      }
      fmt::print("{:<22} {:>10} {:>8} {:>10.3f} {:>12.0f}\n", way.name, load, files, median(times), median(dirties));
      std::fflush(stdout);
    }
  }
  fs::remove_all(work + "/barrier");
  return 0;
}
