// Export benchmark: a full export (planning, three reads of every file, compression, assembly,
// read-back, second planning, publishing) of seeded trees, against the pipeline
// `tar -cf - TREE | zstd -3 --single-thread` followed by `b3sum --num-threads 1` over the same
// files, in the same run, pinned to one core; with the peak memory of one export and the sizes.
//
//   export_bench WORK_FOLDER [--runs N] [--cores N]
//
// The trees are generated into WORK_FOLDER once and reused while their shape stays the same.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/export/export_trees.h"
#include "bench/support/child_process.h"
#include "engine/export/export_plan.h"
#include "engine/export/export_writer.h"

namespace {

namespace fs = std::filesystem;
using varnwick::bench::ExportTreeShape;

constexpr std::uint64_t kSeed = varnwick::bench::kExportTreeSeed;

// `name` and `shape` are set when the list is built; prepare_tree fills in the rest once the tree
// exists on disk.
struct Tree {
  std::string name;
  ExportTreeShape shape;
  std::string root;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// A shell pipeline of the tools the export is timed against.
int run_shell(const std::string& command) { return varnwick::bench::run_process({"/bin/sh", "-c", command}); }

// Makes one shell word of any path. A single quote cannot be escaped inside single quotes, so each
// one closes the text, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// One full export of `root` to `destination`; the error's diagnostic on failure.
std::string export_once(const std::string& root, const std::string& destination) {
  // Nothing sets this flag and the emitter below discards its updates, so an export runs to its
  // end without reporting costs in the timing. An empty result means success.
  varnwick::CancelFlag cancel;
  auto plan = varnwick::plan_export(root, varnwick::Selection{}, cancel, {});
  if (!plan) return plan.error().diagnostic();
  varnwick::ProgressEmitter emitter([](std::string_view, const varnwick::ProgressUpdate&) {}, "bench");
  auto written = varnwick::run_export_write(*plan, destination, {}, cancel, emitter);
  if (!written) return written.error().diagnostic();
  return {};
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes a copy, so the caller's order is kept. With an even count it picks the upper of the two
// middle values: of 4 runs, index 2, the third fastest. The list must not be empty, which holds
// because `runs` is at least 1.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Adds to the counters rather than setting them, so it must be called once per tree, with both
// still at 0.
void prepare_tree(const std::string& work, Tree& tree) {
  tree.root = varnwick::bench::ensure_export_tree(work + "/" + tree.name, tree.shape, kSeed);
  for (const auto& entry : fs::recursive_directory_iterator(tree.root)) {
    if (entry.is_regular_file()) {
      ++tree.files;
      tree.bytes += entry.file_size();
    }
  }
}

// The peak resident memory of a fresh process that exports `root` once, in KiB.
long peak_memory_kib(const std::string& self, const std::string& root, const std::string& out) {
  // The peak of a process never goes down, and this one has already run exports and built trees. A
  // child started with `--once` therefore measures a single export; its standard output goes to
  // this file. A failed child gives -1.
  const std::string report = out + "/peak.txt";
  const std::string destination = out + "/peak.varnwick";
  fs::remove(destination);
  int rc = varnwick::bench::run_process({self, "--once", root, destination}, report);
  fs::remove(destination);
  if (rc != 0) return -1;
  std::ifstream in(report);
  long kib = -1;
  in >> kib;
  return kib;
}

// Chooses the lowest-numbered cores among those the process may already use: from {2, 3, 5} with
// `cores` 2 it takes 2 and 3. If fewer are allowed than asked for, it takes them all and still
// succeeds. Child processes and later threads inherit the choice, so the pipeline's tools share
// the same cores as the export.
bool pin_to_cores(int cores) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &chosen);
      ++taken;
    }
  }
  return taken > 0 && sched_setaffinity(0, sizeof chosen, &chosen) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the usage check, which rejects a first argument starting with a dash. Errors
  // go to stderr because the parent reads the memory figure from stdout.
  if (argc == 4 && std::strcmp(argv[1], "--once") == 0) {
    std::string failure = export_once(argv[2], argv[3]);
    if (!failure.empty()) {
      fmt::print(stderr, "export failed: {}\n", failure);
      return 1;
    }
    return varnwick::bench::print_peak_memory();
  }
  if (argc < 2 || argv[1][0] == '-') {
    fmt::print(stderr, "usage: {} WORK_FOLDER [--runs N] [--cores N]\n", argv[0]);
    return 2;
  }
  int runs = 3;
  int cores = 1;
  // Options are read in pairs, so a last one without a value is ignored. atoi gives 0 for text
  // that is no number, and the lower bound turns that into 1.
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--cores") == 0) cores = std::max(1, std::atoi(argv[i + 1]));
  }
  // Made absolute because the pipeline changes into the tree before it writes its archive; a
  // relative output path would then point somewhere else.
  const std::string work = fs::absolute(argv[1]).string();
  // The running binary's real path, so that the child can be started whatever argv[0] holds.
  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::string out = work + "/out";

  std::vector<Tree> trees;
  for (const varnwick::bench::BenchTree& tree : varnwick::bench::export_bench_trees()) {
    trees.push_back(Tree{tree.name, tree.shape, "", 0, 0});
  }
  // Trees are generated before the pinning, so that this untimed work is not held to the chosen
  // cores.
  for (Tree& tree : trees) prepare_tree(work, tree);
  fs::create_directories(out);
  if (!pin_to_cores(cores)) fmt::print(stderr, "cannot pin to {} core(s); running unpinned\n", cores);

  fmt::print("\n{:<16} {:>7} {:>9} {:>10} {:>11} {:>6} {:>8} {:>9} {:>11} {:>11}\n", "tree", "files", "MB",
             "export s", "pipeline s", "ratio", "MB/s", "peak MiB", "archive MB", "tar.zst MB");
  bool met = true;
  for (const Tree& tree : trees) {
    const std::string destination = out + "/" + tree.name + ".varnwick";
    const std::string tarball = out + "/" + tree.name + ".tar.zst";
    // Names with spaces or line breaks survive because find and xargs separate them by NUL. `-f`
    // lets zstd overwrite the archive of the run before.
    const std::string pipeline = "cd " + quote(tree.root) + " && tar -cf - Interface/AddOns WTF | zstd -q -3 " +
                                 "--single-thread -f -o " + quote(tarball) + " && find Interface/AddOns WTF " +
                                 "-type f -print0 | xargs -0 b3sum --num-threads 1 > /dev/null";
    // Warm the caches and check both ways work at all.
    fs::remove(destination);
    if (std::string failure = export_once(tree.root, destination); !failure.empty()) {
      fmt::print(stderr, "{}: export failed: {}\n", tree.name, failure);
      return 1;
    }
    if (run_shell(pipeline) != 0) {
      fmt::print(stderr, "{}: the tar | zstd, b3sum pipeline failed\n", tree.name);
      return 1;
    }
    std::vector<double> ours, theirs;
    // Export and pipeline take turns, so a slow drift of the machine touches both. The old archive
    // is removed before the clock starts, which keeps the deletion out of the export's time.
    for (int r = 0; r < runs; ++r) {
      fs::remove(destination);
      auto start = std::chrono::steady_clock::now();
      std::string failure = export_once(tree.root, destination);
      ours.push_back(seconds_since(start));
      if (!failure.empty()) {
        fmt::print(stderr, "{}: export failed: {}\n", tree.name, failure);
        return 1;
      }
      start = std::chrono::steady_clock::now();
      run_shell(pipeline);
      theirs.push_back(seconds_since(start));
    }
    const double export_s = median(ours);
    const double pipeline_s = median(theirs);
    // Higher is better: 7 s for the pipeline against 10 s for the export gives 0.7, just enough
    // for the target.
    const double ratio = pipeline_s / export_s;  // our throughput as a share of the pipeline's
    const double mb = static_cast<double>(tree.bytes) / 1e6;
    // Writes to a file of its own, so the archive of the timed runs is still there when its size
    // is printed below.
    const long kib = peak_memory_kib(self, tree.root, out);
    fmt::print("{:<16} {:>7} {:>9.1f} {:>10.2f} {:>11.2f} {:>6.2f} {:>8.1f} {:>9.1f} {:>11.1f} {:>11.1f}\n", tree.name,
               tree.files, mb, export_s, pipeline_s, ratio, mb / export_s, static_cast<double>(kib) / 1024.0,
               static_cast<double>(fs::file_size(destination)) / 1e6,
               static_cast<double>(fs::file_size(tarball)) / 1e6);
    std::fflush(stdout);
    // A failed memory measurement counts as a missed target. The peak is in KiB, so the limit of
    // 256 * 1024 is 256 MiB, and it applies to the one named tree only.
    met = met && ratio >= 0.7 && kib >= 0 && (tree.name != "mixed-1GiB" || kib < 256 * 1024);
    fs::remove(destination);
    fs::remove(tarball);
  }
  fmt::print("ratio = pipeline time / export time on {} core(s); targets (ratio >= 0.7, peak < 256 MiB "
             "for mixed-1GiB): {}\n", cores, met ? "met" : "NOT met");
  // Missed targets show only in the printed line; the exit code is 1 just when an export or the
  // pipeline failed earlier.
  return 0;
}
