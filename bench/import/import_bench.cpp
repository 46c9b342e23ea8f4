// Import benchmark: each export benchmark tree, exported once, imported through the commands
// the window calls (analyze_import, then run_import: verification, staging, backups, the
// journal, every barrier), into an empty installation and into a full one whose every file
// differs and is replaced, and then that import's backup restored (prepare_restore, then
// restore_backup); each timed in the same run against `cp -a` of the same files into the same
// destination followed by `sync`. Prints both times, the ratio, the bound the ratio must meet
// (1.25 times the bytes the operation sent to the disk over the bytes cp and sync sent: the
// staged copy and the backup copies are writes a plain copy does not make; and at most 2.5 for
// the small-files tree), the bytes the operation passed to write calls, the bytes each side sent
// to the disk, and the peak memory of one import. The import's choices are those the window
// sends for it: "replace" for each file that stands in the destination, none for a new file.
//
//   import_bench WORK_FOLDER [--runs N] [--tree NAME] [--flush-each]
//
// --tree keeps only the tree of that name (it may be given more than once). --flush-each makes
// every barrier flush its entries one by one, as it does on a file system whose syncfs it does
// not trust: the work folder's file system is taken for one of that kind that still writes its
// pages back through the page cache (as vfat does), so each file's write-back starts early.
// Before timing, each import's answer and a sample of the imported files are checked: a fast
// wrong import fails the benchmark. The trees are generated into WORK_FOLDER once and reused
// while their shape stays the same.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/lib/dispatcher.h"
#include "app/lib/managed_states.h"
#include "app/lib/worker_pool.h"
#include "bench/export/export_trees.h"
#include "bench/support/child_process.h"
#include "engine/archive/archive_reader.h"
#include "engine/core/preferences.h"
#include "engine/export/export_plan.h"
#include "engine/export/export_writer.h"
#include "engine/platform/dir_handle.h"
#include "engine/platform/fault.h"

namespace {

namespace fs = std::filesystem;
using varnwick::Json;

// The ratio may be at most this times the ratio of the bytes sent to the disk.
constexpr double kDiskBound = 1.25;
// And for the tree of many small files, at most this.
constexpr double kSmallFilesRatio = 2.5;
// Every that many files of the source is compared with its imported copy after each import.
constexpr std::size_t kSampleEvery = 97;

class QuietEvents final : public varnwick::app::EventSink {
 public:
  void emit(std::string_view, const Json&) override {}
};

class PromisedReply final : public varnwick::app::ReplyChannel {
 public:
  explicit PromisedReply(std::shared_ptr<std::promise<std::pair<bool, Json>>> sink) : sink_(std::move(sink)) {}
  void resolve(Json value) override { sink_->set_value({true, std::move(value)}); }
  void reject(Json value) override { sink_->set_value({false, std::move(value)}); }

 private:
  std::shared_ptr<std::promise<std::pair<bool, Json>>> sink_;
};

// Calls one command and waits for its answer: resolved or not, and the value.
std::pair<bool, Json> call(varnwick::app::Dispatcher& dispatcher, std::string name, Json args) {
  auto sink = std::make_shared<std::promise<std::pair<bool, Json>>>();
  auto answer = sink->get_future();
  varnwick::app::CommandCall command{std::move(name), std::move(args), std::make_unique<PromisedReply>(sink), nullptr};
  if (!dispatcher.dispatch_command(command)) return {false, Json("not handled: " + command.name)};
  return answer.get();
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One import of `archive` into `destination`, with a data folder `data` that lists it as the
// only installation, which must write `expected` files. Every entry replaces what stands there:
// `standing`, the entries that stand in the destination, are each chosen to replace it, as a
// player chooses for a file that differs; a new file is written without a choice.
// Empty on success, else what went wrong.
std::string import_once(const std::string& archive, const std::string& destination, const std::string& data,
                        const std::vector<std::string>& standing, std::size_t expected,
                        std::string* operation_id = nullptr) {
  varnwick::Preferences preferences;
  preferences.wow_directories = {destination};
  if (auto written = varnwick::write_preferences_file(data, preferences); !written) {
    return "preferences: " + written.error().diagnostic();
  }
  auto states = std::make_shared<varnwick::app::ManagedStates>(data);
  varnwick::app::Dispatcher dispatcher(states, std::make_shared<QuietEvents>(),
                                       std::make_shared<varnwick::app::WorkerPool>());
  Json choices = Json::array();
  for (const std::string& file : standing) choices.push_back(Json{{"path", file}, {"action", "replace"}});
  Json request = {{"archive", archive},
                  {"destination", destination},
                  {"options", Json{{"choices", std::move(choices)}}},
                  {"operationId", "bench-analyze"}};
  auto [analysed, plan] = call(dispatcher, "analyze_import", Json{{"request", std::move(request)}});
  if (!analysed) return "analyze_import: " + plan.dump();
  Json run = {{"planId", plan["planId"]}, {"operationId", "bench-import"}, {"confirmed", true}};
  auto [done, result] = call(dispatcher, "run_import", Json{{"request", std::move(run)}});
  if (!done) return "run_import: " + result.dump();
  if (result.value("written", std::uint64_t{0}) != expected) {
    return fmt::format("run_import wrote {} files, not {}", result.value("written", std::uint64_t{0}), expected);
  }
  if (operation_id != nullptr) *operation_id = result.value("operationId", std::string());
  return {};
}

// Restores the backup of the import `operation_id` (which wrote `expected` files) through the
// commands the window calls. Empty on success, else what went wrong.
std::string restore_once(const std::string& data, const std::string& operation_id, std::size_t expected) {
  auto states = std::make_shared<varnwick::app::ManagedStates>(data);
  varnwick::app::Dispatcher dispatcher(states, std::make_shared<QuietEvents>(),
                                       std::make_shared<varnwick::app::WorkerPool>());
  auto [planned, plan] =
      call(dispatcher, "prepare_restore", Json{{"id", operation_id}, {"operationId", "bench-restore-plan"}});
  if (!planned) return "prepare_restore: " + plan.dump();
  Json run = {{"planId", plan["planId"]}, {"confirmed", true}, {"operationId", "bench-restore"}};
  auto [done, result] = call(dispatcher, "restore_backup", Json{{"request", std::move(run)}});
  if (!done) return "restore_backup: " + result.dump();
  if (result.value("written", std::uint64_t{0}) != expected) {
    return fmt::format("restore_backup wrote {} files, not {}", result.value("written", std::uint64_t{0}), expected);
  }
  return {};
}

// The archive's entry paths, read from its manifest; empty on success, else what went wrong.
std::string entry_paths(const std::string& archive, std::vector<std::string>& paths) {
  auto fd = varnwick::platform::open_regular_read(archive);
  if (!fd) return "cannot open " + archive;
  auto opened = varnwick::read_archive_header(fd->get());
  if (!opened) return opened.error().diagnostic();
  for (const varnwick::Entry& entry : opened->manifest.entries) paths.push_back(entry.path);
  return {};
}

// The destination installation as each timed run finds it: empty folders, or a copy of `full`.
bool reset_destination(const std::string& destination, const std::string& full) {
  fs::remove_all(destination);
  fs::create_directories(destination + "/Interface/AddOns");
  fs::create_directories(destination + "/WTF");
  if (!full.empty() && varnwick::bench::run_process({"cp", "-a", full + "/Interface", full + "/WTF", destination}) != 0) {
    return false;
  }
  return varnwick::bench::run_process({"sync"}) == 0;
}

struct Tree {
  std::string name;
  std::string source;  // the exported installation
  std::string other;   // same paths, other bytes: the full destination
  std::string archive;
  std::vector<std::string> files;
  std::uint64_t bytes = 0;
  std::size_t differing = 0;  // files whose bytes in `other` are not the source's
};

// Bytes this process and its waited-for children have sent to the disk so far.
std::uint64_t disk_bytes(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<std::uint64_t>(usage.ru_oublock) * 512;
}

// Bytes this process has passed to write calls so far.
std::uint64_t written_bytes() {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Empty when every sampled file of the destination holds the source's bytes.
std::string check_imported(const Tree& tree, const std::string& destination) {
  for (std::size_t i = 0; i < tree.files.size(); i += kSampleEvery) {
    if (read_all(destination + "/" + tree.files[i]) != read_all(tree.source + "/" + tree.files[i])) {
      return tree.files[i] + " does not hold the archive's bytes";
    }
  }
  return {};
}

// Empty when every sampled file of the destination is back as it was before the import: the
// full destination's bytes, or, for an empty one, no file.
std::string check_restored(const Tree& tree, const std::string& destination, bool full) {
  for (std::size_t i = 0; i < tree.files.size(); i += kSampleEvery) {
    const std::string path = destination + "/" + tree.files[i];
    if (full ? read_all(path) != read_all(tree.other + "/" + tree.files[i]) : fs::exists(path)) {
      return tree.files[i] + " is not back as it was";
    }
  }
  return {};
}

// Every file system taken for one whose syncfs the barrier does not trust (see --flush-each).
class FlushEachKind final : public varnwick::platform::FaultPlan {
 public:
  std::optional<int> on_call(const varnwick::platform::Call&) override { return std::nullopt; }
  std::optional<std::uint64_t> file_system_type(int) override { return varnwick::platform::file_system_type::vfat; }
};

// One line of the table.
struct Row {
  std::vector<double> ours, theirs;
  std::uint64_t written = 0, our_disk = 0, their_disk = 0;
};

}  // namespace

int main(int argc, char** argv) {
  FlushEachKind flush_each;
  const bool flush_each_entry = argc > 1 && std::strcmp(argv[argc - 1], "--flush-each") == 0;
  if (flush_each_entry) {
    varnwick::platform::install_fault_plan(&flush_each);
    --argc;
  }
  // --once ARCHIVE DESTINATION DATA EXPECTED empty|full: one import, for its peak memory.
  if (argc == 7 && std::strcmp(argv[1], "--once") == 0) {
    std::vector<std::string> files;
    std::string failure = entry_paths(argv[2], files);
    const auto expected = static_cast<std::size_t>(std::strtoull(argv[5], nullptr, 10));
    if (std::strcmp(argv[6], "full") != 0) files.clear();
    if (failure.empty()) failure = import_once(argv[2], argv[3], argv[4], files, expected);
    if (!failure.empty()) {
      fmt::print(stderr, "import failed: {}\n", failure);
      return 1;
    }
    return varnwick::bench::print_peak_memory();
  }
  if (argc < 2 || argv[1][0] == '-') {
    fmt::print(stderr, "usage: {} WORK_FOLDER [--runs N] [--tree NAME] [--flush-each]\n", argv[0]);
    return 2;
  }
  int runs = 3;
  std::vector<std::string> only;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--tree") == 0) only.emplace_back(argv[i + 1]);
  }
  const std::string work = fs::absolute(argv[1]).string();
  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::string out = work + "/out";
  const std::string games = work + "/games";
  const std::string destination = games + "/_retail_";
  const std::string data = work + "/data/varnwick";
  fs::create_directories(out);

  fmt::print("\n{:<16} {:<5} {:<7} {:>7} {:>8} {:>8} {:>10} {:>6} {:>6} {:>11} {:>8} {:>11} {:>9}\n", "tree", "into",
             "run", "files", "MB", "time s", "cp+sync s", "ratio", "bound", "written MB", "disk MB", "cp disk MB",
             "peak MiB");
  bool met = true;
  for (const varnwick::bench::BenchTree& shape : varnwick::bench::export_bench_trees()) {
    if (!only.empty() && std::find(only.begin(), only.end(), shape.name) == only.end()) continue;
    Tree tree{shape.name, {}, {}, out + "/" + shape.name + ".varnwick", {}, 0};
    tree.source = varnwick::bench::ensure_export_tree(work + "/" + shape.name, shape.shape,
                                                      varnwick::bench::kExportTreeSeed);
    tree.other = varnwick::bench::ensure_export_tree(work + "/" + shape.name + "-other", shape.shape,
                                                     varnwick::bench::kExportTreeSeed + 1);
    tree.files = varnwick::bench::files_below(tree.source);
    for (const std::string& file : tree.files) {
      tree.bytes += fs::file_size(tree.source + "/" + file);
      // A file the same in both (a TOC, Config.wtf) is left alone by the import, as it should.
      if (read_all(tree.source + "/" + file) != read_all(tree.other + "/" + file)) ++tree.differing;
    }
    fs::remove(tree.archive);
    varnwick::CancelFlag cancel;
    auto plan = varnwick::plan_export(tree.source, varnwick::Selection{}, cancel, {});
    varnwick::ProgressEmitter emitter([](std::string_view, const varnwick::ProgressUpdate&) {}, "bench");
    auto exported = plan ? varnwick::run_export_write(*plan, tree.archive, {}, cancel, emitter)
                         : std::unexpected(plan.error());
    if (!exported) {
      fmt::print(stderr, "{}: export failed: {}\n", tree.name, exported.error().diagnostic());
      return 1;
    }
    std::vector<std::string> entries;
    if (std::string failure = entry_paths(tree.archive, entries); !failure.empty() || entries != tree.files) {
      fmt::print(stderr, "{}: the archive does not list the tree's files {}\n", tree.name, failure);
      return 1;
    }

    for (const bool full : {false, true}) {
      const std::string before = full ? tree.other : std::string();
      const std::string copy = "cp -a '" + tree.source + "/Interface' '" + tree.source + "/WTF' '" + destination +
                               "' && sync";
      Row imports, restores;
      // The first round warms the caches and checks the result; the others are timed.
      for (int r = 0; r <= runs; ++r) {
        fs::remove_all(work + "/data/varnwick");
        fs::create_directories(data);
        if (!reset_destination(destination, before)) {
          fmt::print(stderr, "{}: cannot prepare the destination\n", tree.name);
          return 1;
        }
        const std::size_t wanted = full ? tree.differing : tree.files.size();
        std::uint64_t written_at = written_bytes();
        std::uint64_t disk_at = disk_bytes(RUSAGE_SELF);
        auto start = std::chrono::steady_clock::now();
        std::string operation;
        std::string failure =
            import_once(tree.archive, destination, data, full ? tree.files : std::vector<std::string>(), wanted,
                        &operation);
        const double import_s = seconds_since(start);
        if (failure.empty()) failure = check_imported(tree, destination);
        if (!failure.empty()) {
          fmt::print(stderr, "{} into {}: {}\n", tree.name, full ? "full" : "empty", failure);
          return 1;
        }
        const std::uint64_t import_written = written_bytes() - written_at;
        const std::uint64_t import_disk = disk_bytes(RUSAGE_SELF) - disk_at;

        // The import's backup restored: every file it wrote goes back.
        written_at = written_bytes();
        disk_at = disk_bytes(RUSAGE_SELF);
        start = std::chrono::steady_clock::now();
        failure = restore_once(data, operation, wanted);
        const double restore_s = seconds_since(start);
        if (failure.empty()) failure = check_restored(tree, destination, full);
        if (!failure.empty()) {
          fmt::print(stderr, "{} restore into {}: {}\n", tree.name, full ? "full" : "empty", failure);
          return 1;
        }
        const std::uint64_t restore_written = written_bytes() - written_at;
        const std::uint64_t restore_disk = disk_bytes(RUSAGE_SELF) - disk_at;

        if (!reset_destination(destination, before)) return 1;
        const std::uint64_t children_at = disk_bytes(RUSAGE_CHILDREN);
        start = std::chrono::steady_clock::now();
        if (varnwick::bench::run_process({"/bin/sh", "-c", copy}) != 0) {
          fmt::print(stderr, "{}: cp -a failed\n", tree.name);
          return 1;
        }
        const double copy_s = seconds_since(start);
        if (r == 0) continue;
        const std::uint64_t copy_disk = disk_bytes(RUSAGE_CHILDREN) - children_at;
        imports.ours.push_back(import_s);
        imports.theirs.push_back(copy_s);
        imports.written = import_written;
        imports.our_disk = import_disk;
        imports.their_disk = copy_disk;
        restores.ours.push_back(restore_s);
        restores.theirs.push_back(copy_s);
        restores.written = restore_written;
        restores.our_disk = restore_disk;
        restores.their_disk = copy_disk;
      }

      fs::remove_all(work + "/data/varnwick");
      fs::create_directories(data);
      long kib = -1;
      if (reset_destination(destination, before)) {
        const std::string report = out + "/peak.txt";
        std::vector<std::string> once = {self, "--once", tree.archive, destination, data,
                                         std::to_string(full ? tree.differing : tree.files.size()),
                                         full ? "full" : "empty"};
        if (flush_each_entry) once.emplace_back("--flush-each");
        if (varnwick::bench::run_process(once, report) == 0) {
          std::ifstream(report) >> kib;
        }
      }
      for (const bool restore : {false, true}) {
        const Row& row = restore ? restores : imports;
        const double ratio = median(row.ours) / median(row.theirs);
        double bound = row.their_disk == 0 ? 0.0
                                           : kDiskBound * static_cast<double>(row.our_disk) /
                                                 static_cast<double>(row.their_disk);
        if (tree.name == "small-files") bound = std::min(bound, kSmallFilesRatio);
        met = met && ratio <= bound;
        fmt::print("{:<16} {:<5} {:<7} {:>7} {:>8.1f} {:>8.2f} {:>10.2f} {:>5.2f}x {:>5.2f}x {:>11.1f} {:>8.1f} {:>11.1f} "
                   "{:>9}\n",
                   tree.name, full ? "full" : "empty", restore ? "restore" : "import", tree.files.size(),
                   static_cast<double>(tree.bytes) / 1e6, median(row.ours), median(row.theirs), ratio, bound,
                   static_cast<double>(row.written) / 1e6, static_cast<double>(row.our_disk) / 1e6,
                   static_cast<double>(row.their_disk) / 1e6,
                   restore ? std::string("-") : fmt::format("{:.1f}", static_cast<double>(kib) / 1024.0));
      }
      std::fflush(stdout);
    }
    fs::remove(tree.archive);
  }
  fs::remove_all(games);
  fs::remove_all(work + "/data");
  if (flush_each_entry) fmt::print("every barrier flushed its entries one by one (--flush-each)\n");
  fmt::print("ratio = the run's time / (cp -a + sync) time; bound = {:.2f} x (disk MB / cp disk MB), at most {:.1f}x "
             "for small-files; written = bytes the run passed to write calls; disk = bytes sent to the disk (the "
             "run's, and cp's with sync's); every ratio within its bound: {}\n",
             kDiskBound, kSmallFilesRatio, met ? "met" : "NOT met");
  return 0;
}
