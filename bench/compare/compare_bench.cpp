// Comparison benchmark: compare_sides on two seeded installations of the export benchmark's
// trees (the destination a changed copy of the source), timed in the same run
// against `b3sum --num-threads 1` over both trees' files (the floor: every file read and
// hashed once), warm cache, best of several rounds.
//
//   compare_bench WORK_FOLDER [ROUNDS [TREE]]
//
// Each round times the comparison on its default hashing threads and on one thread, and checks
// that both give the same report.
//
// The trees are generated into WORK_FOLDER once and reused while their shape stays the same.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/export/export_trees.h"
#include "bench/support/child_process.h"
#include "engine/compare/compare_installations.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kSeed = 20240917;
constexpr std::uint64_t KiB = 1024, MiB = 1024 * 1024;

// The export benchmark's trees, so that both benchmarks read installations of one size.
struct TreeShape {
  std::string name;
  varnwick::bench::ExportTreeShape shape;
};

const std::vector<TreeShape> kShapes = {
    {"small-files",
     {.addons = 250, .code_files_per_addon = 119, .code_min_bytes = 1 * KiB, .code_max_bytes = 16 * KiB,
      .characters = 50, .saved_variables_per_character = 199, .saved_min_bytes = 1 * KiB,
      .saved_max_bytes = 16 * KiB}},
    {"saved-variables",
     {.addons = 16, .code_files_per_addon = 2, .code_min_bytes = 1 * KiB, .code_max_bytes = 4 * KiB,
      .large_saved_variables = 16, .large_bytes = 32 * MiB}},
    {"mixed-1GiB",
     {.addons = 60, .code_files_per_addon = 80, .code_min_bytes = 2 * KiB, .code_max_bytes = 64 * KiB,
      .assets_per_addon = 20, .asset_min_bytes = 16 * KiB, .asset_max_bytes = 512 * KiB, .characters = 10,
      .saved_variables_per_character = 40, .saved_min_bytes = 4 * KiB, .saved_max_bytes = 2 * MiB,
      .large_saved_variables = 4, .large_bytes = 32 * MiB}},
};

std::string shape_text(const TreeShape& t) {
  const auto& s = t.shape;
  return fmt::format("{} {} {} {} {} {} {} {} {} {} {} {} {} {} {}", t.name, kSeed, s.addons, s.code_files_per_addon,
                     s.code_min_bytes, s.code_max_bytes, s.assets_per_addon, s.asset_min_bytes, s.asset_max_bytes,
                     s.characters, s.saved_variables_per_character, s.saved_min_bytes, s.saved_max_bytes,
                     s.large_saved_variables, s.large_bytes);
}

// The files below `root`, by path.
std::vector<std::string> files_below(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) out.push_back(entry.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Two copies of one seeded tree; the destination then has every 50th file changed, every 97th
// removed and a few files of its own.
void make_destination_differ(const std::string& destination) {
  std::vector<std::string> files = files_below(destination);
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i % 97 == 0) {
      fs::remove(files[i]);
    } else if (i % 50 == 0) {
      std::ofstream(files[i], std::ios::binary | std::ios::app) << "\n-- changed\n";
    }
  }
  fs::create_directories(destination + "/WTF/Extra");
  for (int i = 0; i < 20; ++i) {
    std::ofstream(fmt::format("{}/WTF/Extra/only{:02}.lua", destination, i)) << std::string(4096, 'a' + i);
  }
}

struct Pair {
  std::string source;
  std::string destination;
  std::vector<std::string> files;  // every file of both trees, absolute
  std::uint64_t bytes = 0;
};

// Builds (or finds, when a stamp of the same shape is there) the pair for `tree`.
Pair build_pair(const fs::path& work, const TreeShape& tree) {
  const fs::path folder = work / tree.name;
  const std::string stamp = (folder / ".shape").string();
  std::string found;
  if (std::ifstream in(stamp); in) std::getline(in, found);
  if (found != shape_text(tree)) {
    fs::remove_all(folder);
    std::printf("generating %s ...\n", tree.name.c_str());
    std::fflush(stdout);
    for (const char* side : {"src", "dst"}) {
      fs::create_directories(folder / side);
      varnwick::bench::generate_export_tree((folder / side).string(), tree.shape, kSeed);
    }
    make_destination_differ((folder / "dst/_retail_").string());
    std::ofstream(stamp) << shape_text(tree) << "\n";
  }
  Pair pair{(folder / "src/_retail_").string(), (folder / "dst/_retail_").string(), {}, 0};
  for (const std::string& root : {pair.source, pair.destination}) {
    for (std::string& file : files_below(root)) {
      pair.bytes += fs::file_size(file);
      pair.files.push_back(std::move(file));
    }
  }
  return pair;
}

// b3sum on one thread over every file, in batches that fit a command line.
bool run_b3sum(const std::vector<std::string>& files) {
  constexpr std::size_t kBatch = 2000;
  for (std::size_t i = 0; i < files.size(); i += kBatch) {
    std::vector<std::string> args = {"b3sum", "--num-threads", "1", "--no-names"};
    args.insert(args.end(), files.begin() + static_cast<std::ptrdiff_t>(i),
                files.begin() + static_cast<std::ptrdiff_t>(std::min(files.size(), i + kBatch)));
    if (varnwick::bench::run_process(args) != 0) return false;
  }
  return true;
}

// When each stage began, seconds from the start of the comparison, and when it ended.
struct Timeline {
  std::vector<std::pair<std::string, double>> stages;
  double end = 0;
};

varnwick::Result<varnwick::ComparisonReport> run_compare(const Pair& pair,
                                                         unsigned threads = varnwick::kCompareHashingThreads,
                                                         Timeline* timeline = nullptr) {
  std::vector<std::string> configured = {pair.source, pair.destination};
  varnwick::CancelFlag cancel;
  const auto start = std::chrono::steady_clock::now();
  auto since = [start] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  std::string last;
  varnwick::ProgressEmitter progress(
      [&](std::string_view, const varnwick::ProgressUpdate& update) {
        if (timeline != nullptr && update.stage != last) {
          last = update.stage;
          timeline->stages.emplace_back(last, since());
        }
      },
      "bench");
  struct EndMark {
    Timeline* timeline;
    std::function<double()> since;
    ~EndMark() {
      if (timeline != nullptr) timeline->end = since();
    }
  } end_mark{timeline, since};
  return varnwick::compare_sides(configured, varnwick::CompareSides{pair.source, pair.destination, false}, cancel,
                                 progress, threads);
}

double seconds_of(const std::function<bool()>& work, bool& ok) {
  auto start = std::chrono::steady_clock::now();
  ok = work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: compare_bench WORK_FOLDER [ROUNDS [TREE]]\n");
    return 2;
  }
  const fs::path work = fs::absolute(argv[1]);
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string only = argc > 3 ? argv[3] : "";
  bool all_ok = true;
  std::printf("%-16s %8s %10s %10s %10s %10s %7s %7s %9s\n", "tree", "files", "MiB", "compare s", "1 thread s",
              "b3sum s", "ratio", "1 thr", "MB/s");
  for (const TreeShape& shape : kShapes) {
    if (!only.empty() && shape.name != only) continue;
    Pair pair = build_pair(work, shape);
    // Warm the cache and check that the comparison works at all.
    Timeline timeline;
    auto warm = run_compare(pair, varnwick::kCompareHashingThreads, &timeline);
    if (!warm || !run_b3sum(pair.files)) {
      std::fprintf(stderr, "%s: %s\n", shape.name.c_str(),
                   warm ? "b3sum failed" : warm.error().diagnostic().c_str());
      all_ok = false;
      continue;
    }
    auto single = run_compare(pair, 1);
    const bool same_report = single && single->files == warm->files && single->addons == warm->addons;
    if (!same_report) {
      std::fprintf(stderr, "%s: the report on one thread differs from the one on %u\n", shape.name.c_str(),
                   varnwick::kCompareHashingThreads);
      all_ok = false;
    }
    std::string phases;
    for (std::size_t i = 0; i < timeline.stages.size(); ++i) {
      double until = i + 1 < timeline.stages.size() ? timeline.stages[i + 1].second : timeline.end;
      phases += fmt::format(" {} {:.3f}", timeline.stages[i].first, until - timeline.stages[i].second);
    }
    std::map<varnwick::ComparisonStatus, std::size_t> statuses;
    for (const auto& file : warm->files) ++statuses[file.status];

    double best_compare = 1e30;
    double best_single = 1e30;
    double best_b3sum = 1e30;
    for (int round = 0; round < rounds; ++round) {
      bool ok = false;
      best_compare = std::min(best_compare, seconds_of([&] { return run_compare(pair).has_value(); }, ok));
      all_ok = all_ok && ok;
      best_single = std::min(best_single, seconds_of([&] { return run_compare(pair, 1).has_value(); }, ok));
      all_ok = all_ok && ok;
      best_b3sum = std::min(best_b3sum, seconds_of([&] { return run_b3sum(pair.files); }, ok));
      all_ok = all_ok && ok;
    }
    std::printf("%-16s %8zu %10.1f %10.3f %10.3f %10.3f %6.2fx %6.2fx %9.1f\n", shape.name.c_str(),
                pair.files.size(), static_cast<double>(pair.bytes) / (1 << 20), best_compare, best_single, best_b3sum,
                best_compare / best_b3sum, best_single / best_b3sum,
                static_cast<double>(pair.bytes) / 1e6 / best_compare);
    std::printf("%-16s identical %zu, changed %zu, source only %zu, destination only %zu; same report on 1 and %u "
                "threads\n",
                "",
                statuses[varnwick::ComparisonStatus::identical], statuses[varnwick::ComparisonStatus::changed],
                statuses[varnwick::ComparisonStatus::source_only],
                statuses[varnwick::ComparisonStatus::destination_only], varnwick::kCompareHashingThreads);
    std::printf("%-16s seconds per stage (first run):%s\n", "", phases.c_str());
  }
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
 std::printf("peak RSS %.1f MiB (target: compare on %u threads at most 1.3x b3sum on one)\n", static_cast<double>(usage.ru_maxrss) / 1024,
              varnwick::kCompareHashingThreads);
  return all_ok ? 0 : 1;
}
