// Comparison benchmark: compare_sides on pairs of seeded installations of the export
// benchmark's trees (the destination a copy of the source with files changed, removed and
// added), timed in the same run against `b3sum --num-threads 1` over both trees' files, the
// floor of a comparison: every file read and hashed once. b3sum maps each file into memory,
// which on some machines (virtual ones above all) costs more than reading it, so it is timed
// with `--no-mmap` too and the quicker of the two is the floor. The comparison hashes on several
// threads, so it is timed against four b3sum processes over the same files too (`xargs -P4`, the
// quicker of mapped and `--no-mmap`), the floor of hashing with as many processes. Warm cache,
// median of the runs.
//
//   compare_bench WORK_FOLDER [--runs N]
//
// Before timing, each pair's report is checked against what was done to the copy, and the
// report on one hashing thread against the one on the default threads: a fast wrong answer
// fails the benchmark. The trees are generated into WORK_FOLDER once and reused while their
// shape stays the same.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/export/export_trees.h"
#include "bench/support/child_process.h"
#include "engine/compare/compare_installations.h"

namespace {

namespace fs = std::filesystem;
using varnwick::ComparisonStatus;

constexpr double kTargetRatio = 1.3;
constexpr int kAddedFiles = 20;

// What the destination's copy does to the i-th file of the source, in sorted path order.
bool removed_at(std::size_t i) { return i % 97 == 0; }
bool changed_at(std::size_t i) { return !removed_at(i) && i % 50 == 0; }

void make_destination_differ(const std::string& destination) {
  std::vector<std::string> files = varnwick::bench::files_below(destination);
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (removed_at(i)) {
      fs::remove(destination + "/" + files[i]);
    } else if (changed_at(i)) {
      std::ofstream(destination + "/" + files[i], std::ios::binary | std::ios::app) << "\n-- changed\n";
    }
  }
  fs::create_directories(destination + "/WTF/Extra");
  for (int i = 0; i < kAddedFiles; ++i) {
    std::ofstream(fmt::format("{}/WTF/Extra/only{:02}.lua", destination, i)) << std::string(4096, 'a' + i);
  }
}

struct Pair {
  std::string name;
  std::string source;
  std::string destination;
  std::vector<std::string> files;  // every file of both trees, absolute
  std::uint64_t bytes = 0;
  std::map<ComparisonStatus, std::size_t> expected;
};

// Generates the pair unless a stamp of the same shape says it is there; the stamp is written
// last, so a pair cut off while generated is generated again.
Pair prepare_pair(const fs::path& work, const varnwick::bench::BenchTree& tree) {
  const fs::path folder = work / tree.name;
  const std::string stamp = varnwick::bench::export_tree_stamp(tree.shape, varnwick::bench::kExportTreeSeed) +
                            " differ 97 50 " + std::to_string(kAddedFiles);
  std::string found;
  if (std::ifstream in(folder / ".shape"); in) std::getline(in, found);
  if (found != stamp) {
    fs::remove_all(folder);
    fmt::print("generating {} ...\n", tree.name);
    std::fflush(stdout);
    for (const char* side : {"src", "dst"}) {
      fs::create_directories(folder / side);
      varnwick::bench::generate_export_tree((folder / side).string(), tree.shape, varnwick::bench::kExportTreeSeed);
    }
    make_destination_differ((folder / "dst/_retail_").string());
    std::ofstream(folder / ".shape") << stamp << "\n";
  }

  Pair pair{tree.name, (folder / "src/_retail_").string(), (folder / "dst/_retail_").string(), {}, 0, {}};
  const std::vector<std::string> source_files = varnwick::bench::files_below(pair.source);
  for (std::size_t i = 0; i < source_files.size(); ++i) {
    ++pair.expected[removed_at(i)   ? ComparisonStatus::source_only
                    : changed_at(i) ? ComparisonStatus::changed
                                    : ComparisonStatus::identical];
  }
  pair.expected[ComparisonStatus::destination_only] = kAddedFiles;
  for (const std::string& root : {pair.source, pair.destination}) {
    for (const std::string& file : varnwick::bench::files_below(root)) {
      pair.files.push_back(root + "/" + file);
      pair.bytes += fs::file_size(pair.files.back());
    }
  }
  return pair;
}

// b3sum on one thread over every file, in batches that fit a command line.
bool run_b3sum(const std::vector<std::string>& files, bool mapped) {
  constexpr std::size_t kBatch = 2000;
  for (std::size_t i = 0; i < files.size(); i += kBatch) {
    std::vector<std::string> args = {"b3sum", "--num-threads", "1", "--no-names"};
    if (!mapped) args.emplace_back("--no-mmap");
    args.insert(args.end(), files.begin() + static_cast<std::ptrdiff_t>(i),
                files.begin() + static_cast<std::ptrdiff_t>(std::min(files.size(), i + kBatch)));
    if (varnwick::bench::run_process(args) != 0) return false;
  }
  return true;
}

// Four b3sum processes at once over every file (`xargs -P4`), the files shared out among them in
// batches of a quarter of them (xargs cuts a batch that would not fit a command line).
bool run_b3sum_parallel(const std::string& list, std::size_t files, bool mapped) {
  const std::size_t batch = std::max<std::size_t>(1, (files + 3) / 4);
  const std::string command = fmt::format("xargs -0 -P4 -n {} b3sum --num-threads 1 --no-names{} < '{}' > /dev/null",
                                          batch, mapped ? "" : " --no-mmap", list);
  return varnwick::bench::run_process({"/bin/sh", "-c", command}) == 0;
}

varnwick::Result<varnwick::ComparisonReport> run_compare(const Pair& pair, unsigned threads) {
  const std::vector<std::string> configured = {pair.source, pair.destination};
  varnwick::CancelFlag cancel;
  varnwick::ProgressEmitter progress([](std::string_view, const varnwick::ProgressUpdate&) {}, "bench");
  return varnwick::compare_sides(configured, varnwick::CompareSides{pair.source, pair.destination, false}, cancel,
                                 progress, threads);
}

// Empty when the report says what was done to the copy, on one thread as on the default ones.
std::string check_report(const Pair& pair, const varnwick::ComparisonReport& report) {
  std::map<ComparisonStatus, std::size_t> found;
  for (const varnwick::FileComparison& file : report.files) ++found[file.status];
  if (found != pair.expected) {
    return fmt::format("the report's statuses (identical {}, changed {}, source only {}, destination only {}) are not "
                       "what the copy was given (identical {}, changed {}, source only {}, destination only {})",
                       found[ComparisonStatus::identical], found[ComparisonStatus::changed],
                       found[ComparisonStatus::source_only], found[ComparisonStatus::destination_only],
                       pair.expected.at(ComparisonStatus::identical), pair.expected.at(ComparisonStatus::changed),
                       pair.expected.at(ComparisonStatus::source_only),
                       pair.expected.at(ComparisonStatus::destination_only));
  }
  auto single = run_compare(pair, 1);
  if (!single) return "on one thread: " + single.error().diagnostic();
  if (single->files != report.files || single->addons != report.addons) {
    return fmt::format("the report on one thread differs from the one on {}", varnwick::kCompareHashingThreads);
  }
  return {};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <typename Work>
double seconds_of(Work&& work, bool& ok) {
  const auto start = std::chrono::steady_clock::now();
  ok = work() && ok;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: compare_bench WORK_FOLDER [--runs N]\n");
    return 2;
  }
  int runs = 3;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  const fs::path work = fs::absolute(argv[1]);

  std::vector<Pair> pairs;
  for (const auto& tree : varnwick::bench::export_bench_trees()) pairs.push_back(prepare_pair(work, tree));

  fmt::print("\n{:<16} {:>7} {:>9} {:>10} {:>9} {:>17} {:>6} {:>10} {:>12}\n", "tree", "files", "MiB", "compare s",
             "b3sum s", "b3sum --no-mmap s", "ratio", "4 b3sum s", "ratio to 4");
  bool ok = true;
  bool met = true;
  bool met_parallel = true;
  for (const Pair& pair : pairs) {
    // The files of both trees, each ended by a NUL, for xargs.
    const std::string list = (work / (pair.name + ".files")).string();
    {
      std::ofstream out(list, std::ios::binary | std::ios::trunc);
      for (const std::string& file : pair.files) out << file << '\0';
    }
    // Warms the cache and proves the answer before anything is timed.
    auto report = run_compare(pair, varnwick::kCompareHashingThreads);
    std::string wrong = report ? check_report(pair, *report) : report.error().diagnostic();
    if (wrong.empty() && !(run_b3sum(pair.files, true) && run_b3sum(pair.files, false) &&
                           run_b3sum_parallel(list, pair.files.size(), true) &&
                           run_b3sum_parallel(list, pair.files.size(), false))) {
      wrong = "b3sum failed";
    }
    if (!wrong.empty()) {
      fmt::print(stderr, "{}: {}\n", pair.name, wrong);
      ok = false;
      continue;
    }
    std::vector<double> ours, mapped, read, parallel_mapped, parallel_read;
    for (int r = 0; r < runs; ++r) {
      ours.push_back(seconds_of([&] { return run_compare(pair, varnwick::kCompareHashingThreads).has_value(); }, ok));
      mapped.push_back(seconds_of([&] { return run_b3sum(pair.files, true); }, ok));
      read.push_back(seconds_of([&] { return run_b3sum(pair.files, false); }, ok));
      parallel_mapped.push_back(seconds_of([&] { return run_b3sum_parallel(list, pair.files.size(), true); }, ok));
      parallel_read.push_back(seconds_of([&] { return run_b3sum_parallel(list, pair.files.size(), false); }, ok));
    }
    const double ratio = median(ours) / std::min(median(mapped), median(read));
    const double parallel = std::min(median(parallel_mapped), median(parallel_read));
    const double ratio_parallel = median(ours) / parallel;
    met = met && ratio <= kTargetRatio;
    if (pair.name == "small-files") met_parallel = met_parallel && ratio_parallel <= kTargetRatio;
    fmt::print("{:<16} {:>7} {:>9.1f} {:>10.3f} {:>9.3f} {:>17.3f} {:>5.2f}x {:>10.3f} {:>11.2f}x\n", pair.name,
               pair.files.size(), static_cast<double>(pair.bytes) / (1 << 20), median(ours), median(mapped),
               median(read), ratio, parallel, ratio_parallel);
    std::fflush(stdout);
  }
  fmt::print("ratio = comparison ({} hashing threads) / the quicker b3sum on one thread over both trees; "
             "target <= {:.1f}x: {}\n",
             varnwick::kCompareHashingThreads, kTargetRatio, ok ? (met ? "met" : "NOT met") : "not measured");
  fmt::print("ratio to 4 = comparison / the quicker of four b3sum processes (xargs -P4) over the same files; "
             "target for small-files <= {:.1f}x: {}\n",
             kTargetRatio, ok ? (met_parallel ? "met" : "NOT met") : "not measured");
  return ok ? 0 : 1;
}
