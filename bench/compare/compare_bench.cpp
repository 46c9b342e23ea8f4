// Comparison benchmark: compare_sides on two seeded installations, timed in the same run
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

#include "bench/support/child_process.h"
#include "engine/compare/compare_installations.h"

namespace {

namespace fs = std::filesystem;

// One file of a tree: its path below the installation and the seed and size of its bytes.
struct TreeFile {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t seed = 0;
};

// The shape of one pair of installations. The destination is the source with every 50th file
// changed, every 97th missing and a few files of its own.
struct TreeShape {
  std::string name;
  std::function<std::vector<TreeFile>()> files;
};

std::uint64_t next(std::uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// About 40,000 files of 1 to 16 KiB, laid out as addon folders and characters' settings.
std::vector<TreeFile> small_files() {
  std::vector<TreeFile> out;
  std::uint64_t rng = 0x9e3779b97f4a7c15ull;
  for (int addon = 0; addon < 400; ++addon) {
    for (int f = 0; f < 80; ++f) {
      out.push_back({fmt::format("Interface/AddOns/Addon{:03}/Modules/M{:02}/file{:02}.lua", addon, f % 8, f),
                     1024 + next(rng) % (15 * 1024), next(rng)});
    }
  }
  for (int character = 0; character < 160; ++character) {
    for (int f = 0; f < 50; ++f) {
      out.push_back({fmt::format("WTF/Account/ACCOUNT{}/Realm{}/Hero{:03}/SavedVariables/Addon{:03}.lua", character % 4,
                                 character % 10, character, f),
                     1024 + next(rng) % (15 * 1024), next(rng)});
    }
  }
  return out;
}

// Sixteen SavedVariables files of 32 MiB.
std::vector<TreeFile> saved_variables() {
  std::vector<TreeFile> out;
  for (int i = 0; i < 16; ++i) {
    out.push_back({fmt::format("WTF/Account/ACCOUNT/SavedVariables/Big{:02}.lua", i), 32u << 20, 1000u + i});
  }
  return out;
}

// About 1 GiB: many small addon files, settings of all sizes and a few large files.
std::vector<TreeFile> mixed() {
  std::vector<TreeFile> out;
  std::uint64_t rng = 0x2545f4914f6cdd1dull;
  for (int addon = 0; addon < 200; ++addon) {
    for (int f = 0; f < 60; ++f) {
      out.push_back({fmt::format("Interface/AddOns/Mixed{:03}/part{:02}.lua", addon, f), 512 + next(rng) % 32768,
                     next(rng)});
    }
  }
  for (int character = 0; character < 60; ++character) {
    for (int f = 0; f < 20; ++f) {
      out.push_back({fmt::format("WTF/Account/ACCOUNT/Realm/Char{:02}/SavedVariables/S{:02}.lua", character, f),
                     4096 + next(rng) % (512 * 1024), next(rng)});
    }
  }
  for (int i = 0; i < 8; ++i) {
    out.push_back({fmt::format("WTF/Account/ACCOUNT/SavedVariables/Large{}.lua", i), 64u << 20, 7000u + i});
  }
  return out;
}

void write_tree_file(const fs::path& root, const TreeFile& file) {
  fs::path path = root / file.path;
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(8192);
  std::uint64_t state = file.seed | 1;
  std::uint64_t left = file.size;
  while (left > 0) {
    for (std::uint64_t& word : block) word = next(state);
    std::uint64_t n = std::min<std::uint64_t>(left, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

struct Pair {
  std::string source;
  std::string destination;
  std::vector<std::string> files;  // every file of both trees, absolute
  std::uint64_t bytes = 0;
};

// Builds (or finds, when a stamp of the same shape is there) the pair for `shape`.
Pair build_pair(const fs::path& work, const TreeShape& shape) {
  std::vector<TreeFile> source_files = shape.files();
  std::vector<TreeFile> destination_files;
  for (std::size_t i = 0; i < source_files.size(); ++i) {
    if (i % 97 == 0) continue;
    TreeFile file = source_files[i];
    if (i % 50 == 0) file.seed ^= 0xabcdef;
    destination_files.push_back(file);
  }
  for (int i = 0; i < 20; ++i) destination_files.push_back({fmt::format("WTF/Extra/only{:02}.lua", i), 4096, 77u + i});

  fs::path folder = work / shape.name;
  Pair pair{(folder / "src/_retail_").string(), (folder / "dst/_retail_").string(), {}, 0};
  std::string stamp_text = fmt::format("{} {} {}", shape.name, source_files.size(), destination_files.size());
  fs::path stamp = folder / "stamp";
  std::string found;
  if (std::ifstream in(stamp); in) std::getline(in, found);
  if (found != stamp_text) {
    fs::remove_all(folder);
    for (const auto& [root, files] : {std::pair{pair.source, &source_files}, std::pair{pair.destination, &destination_files}}) {
      fs::create_directories(fs::path(root) / "Interface/AddOns");
      fs::create_directories(fs::path(root) / "WTF");
      for (const TreeFile& file : *files) write_tree_file(root, file);
    }
    std::ofstream(stamp) << stamp_text << "\n";
  }
  for (const auto& [root, files] : {std::pair{pair.source, &source_files}, std::pair{pair.destination, &destination_files}}) {
    for (const TreeFile& file : *files) {
      pair.files.push_back(root + "/" + file.path);
      pair.bytes += file.size;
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
  const std::vector<TreeShape> shapes = {{"small-files", small_files},
                                         {"saved-variables", saved_variables},
                                         {"mixed", mixed}};
  bool all_ok = true;
  std::printf("%-16s %8s %10s %10s %10s %10s %7s %7s %9s\n", "tree", "files", "MiB", "compare s", "1 thread s",
              "b3sum s", "ratio", "1 thr", "MB/s");
  for (const TreeShape& shape : shapes) {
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
