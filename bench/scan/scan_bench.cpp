// Scan benchmark: a warm-cache build_inventory against `find ROOT -printf '%s %T@ %p\n'` on
// the same seeded trees in the same run, with the ratio and the peak memory of one scan.
//
//   scan_bench WORK_FOLDER [google-benchmark flags]
//
// The trees are generated into WORK_FOLDER once and reused while their shape stays the same.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/scan/tree_generator.h"
#include "bench/support/child_process.h"
#include "engine/scan/inventory.h"

namespace {

using varnwick::bench::TreeShape;

// prepare_tree supplies the root and the warm-up scan the entry count. The registered benchmarks
// keep pointers to these structs, so the vector that holds them must not grow or move once
// registration begins.
struct Tree {
  std::string name;
  TreeShape shape;
  std::string root;
  std::uint64_t entries = 0;
};

// Part of the marker text as well as the generator's input, so a new value makes every tree be
// generated again.
constexpr std::uint64_t kSeed = 20240917;

// The entry count comes from the scan context, not from the inventory, so it is stored even when
// the scan fails.
varnwick::Result<varnwick::Inventory> scan_once(const std::string& root, std::uint64_t* entries = nullptr) {
  varnwick::CancelFlag cancel;
  varnwick::ScanContext context(cancel, [](std::uint64_t, std::uint64_t) {});
  auto inventory = varnwick::build_inventory(root, context, {});
  if (entries != nullptr) *entries = context.entries;
  return inventory;
}

int run_find(const std::string& root) {
  // Size and modification time make find read each entry's metadata, not just its name. The
  // listing goes to /dev/null so that no terminal or disk output is timed.
  return varnwick::bench::run_process({"find", root, "-printf", "%s %T@ %p\n"}, "/dev/null");
}

void BM_BuildInventory(benchmark::State& state, const Tree* tree) {
  for (auto _ : state) {
    // The inventory lives inside the loop body, so the time to free it counts as part of each
    // iteration.
    auto inventory = scan_once(tree->root);
    if (!inventory) state.SkipWithError("scan failed");
    benchmark::DoNotOptimize(inventory);
  }
  state.counters["entries"] = static_cast<double>(tree->entries);
}

void BM_Find(benchmark::State& state, const Tree* tree) {
  for (auto _ : state) {
    if (run_find(tree->root) != 0) state.SkipWithError("find failed");
  }
}

// Keeps the median real time of every benchmark beside printing as usual.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Only the median over the repetitions is kept. The function name leaves out the suffixes
      // the library adds for repetitions and real time, so main can look a result up by the name
      // it registered, such as "find/typical".
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;  // in the benchmark's time unit (ms)
};

// The peak resident memory of a fresh process that scans `root` once, in KiB.
long peak_memory_kib(const std::string& self, const std::string& root, const std::string& work) {
  const std::string out = work + "/peak.txt";
  // Peak memory is a high-water mark for a process's whole life, and this one has already run many
  // scans, so the program starts itself again with --once and reads the figure from the file. A
  // result of -1 means no measurement, which main counts as a missed target.
  if (varnwick::bench::run_process({self, "--once", root}, out) != 0) return -1;
  std::ifstream in(out);
  long kib = -1;
  in >> kib;
  return kib;
}

// Identifies a generated tree: the typical one gives "20240917 300 150 3 40 150". A new field of
// the shape must be added here too, or a tree made before the change would be taken as current.
std::string shape_text(const TreeShape& s) {
  return fmt::format("{} {} {} {} {} {}", kSeed, s.addons, s.files_per_addon, s.subfolders_per_addon, s.characters,
                     s.saved_variables_per_character);
}

std::string prepare_tree(const std::string& work, Tree& tree) {
  const std::string folder = work + "/" + tree.name;
  const std::string marker = folder + "/.shape";
  std::ifstream in(marker);
  std::string existing;
  std::getline(in, existing);
  // A missing marker leaves the text empty, which matches no shape, so a first run generates the
  // tree too.
  if (existing != shape_text(tree.shape)) {
    // Files left from a larger shape would otherwise stay and be scanned with the new ones.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(work);
    fmt::print("generating {} ...\n", tree.name);
    std::fflush(stdout);
    varnwick::bench::generate_installation(folder, tree.shape, kSeed);
    // Written last: if generation throws or is interrupted, no marker exists and the next run
    // starts over.
    std::ofstream(marker) << shape_text(tree.shape) << "\n";
  }
  // The marker lies one level above the returned root, so neither the scan nor find meets it.
  return folder + "/_retail_";
}

}  // namespace

int main(int argc, char** argv) {
  // The child started by peak_memory_kib ends here, before any tree is prepared or benchmark
  // registered, so its peak covers little beyond the one scan.
  if (argc == 3 && std::strcmp(argv[1], "--once") == 0) {
    auto inventory = scan_once(argv[2]);
    if (!inventory) return 1;
    return varnwick::bench::print_peak_memory();
  }
  if (argc < 2 || argv[1][0] == '-') {
    fmt::print(stderr, "usage: {} WORK_FOLDER [benchmark flags]\n", argv[0]);
    return 2;
  }
  const std::string work = std::filesystem::absolute(argv[1]).string();
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();

  // The addon files alone come to 300 x 150 = 45,000 for the first tree and 1500 x 160 = 240,000
  // for the second. Many characters add saved variables to the first, while the second gets its
  // size from addons.
  std::vector<Tree> trees = {
      {"typical", {.addons = 300, .files_per_addon = 150, .subfolders_per_addon = 3, .characters = 40,
                   .saved_variables_per_character = 150}, "", 0},
      {"near-limit", {.addons = 1500, .files_per_addon = 160, .subfolders_per_addon = 4, .characters = 4,
                      .saved_variables_per_character = 50}, "", 0},
  };
  for (Tree& tree : trees) {
    tree.root = prepare_tree(work, tree);
    // Warm the caches, and check the tree scans at all.
    run_find(tree.root);
    auto inventory = scan_once(tree.root, &tree.entries);
    if (!inventory) {
      fmt::print(stderr, "{}: scan failed with {}\n", tree.name, inventory.error().diagnostic());
      return 1;
    }
    fmt::print("{}: {} entries, {} files, {} addons, complete {}\n", tree.name, tree.entries,
               inventory->file_count, inventory->addons.size(), inventory->complete);
  }
  for (const Tree& tree : trees) {
    // Real time is needed for a fair comparison: find works in a child process, whose processor
    // time is not counted as this one's.
    benchmark::RegisterBenchmark(("build_inventory/" + tree.name).c_str(), BM_BuildInventory, &tree)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark(("find/" + tree.name).c_str(), BM_Find, &tree)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);
  }
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  fmt::print("\n{:<12} {:>10} {:>12} {:>10} {:>7} {:>14}\n", "tree", "entries", "scan ms", "find ms", "ratio",
             "peak MiB");
  bool within = true;
  for (const Tree& tree : trees) {
    double scan = reporter.medians["build_inventory/" + tree.name];
    double find = reporter.medians["find/" + tree.name];
    double ratio = find > 0 ? scan / find : 0;
    long kib = peak_memory_kib(self, tree.root, work);
    fmt::print("{:<12} {:>10} {:>12.1f} {:>10.1f} {:>7.2f} {:>14.1f}\n", tree.name, tree.entries, scan, find, ratio,
               static_cast<double>(kib) / 1024.0);
    // One tree over a limit settles the verdict for the whole run. The memory limit is 150 x 1024
    // = 153,600 KiB, and a peak exactly at it fails, while a ratio of exactly 1.5 passes.
    within = within && ratio <= 1.5 && kib >= 0 && kib < 150 * 1024;
  }
  fmt::print("targets (ratio <= 1.5, peak < 150 MiB): {}\n", within ? "met" : "NOT met");
  return 0;
}
