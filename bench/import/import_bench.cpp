// Import benchmark: each export benchmark tree, exported once, imported through the commands
// the window calls (analyze_import, then run_import: verification, staging, backups, the
// journal, every barrier), into an empty installation and into a full one whose every file
// differs and is replaced, and then that import's backup restored (prepare_restore, then
// restore_backup); each timed in the same run against its peers on the same files and the same
// destination, each followed by `sync`: `cp -a`, `rm -rf` of the copied files (the floor of a
// restore into an empty installation, which deletes every file the import wrote) and, where
// restic is installed (bench/install-peers.sh), `restic restore` of a snapshot of the tree.
// Prints the times, the ratios to the peers, the targets each ratio is held to, the bytes the
// operation passed to write calls, the bytes each side sent to the disk, and the peak memory of
// one import. The import's choices are those the window sends for it: "replace" for each file
// that stands in the destination, none for a new file.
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
#include "bench/support/command_call.h"
#include "engine/archive/archive_reader.h"
#include "engine/core/preferences.h"
#include "engine/export/export_plan.h"
#include "engine/export/export_writer.h"
#include "engine/platform/dir_handle.h"
#include "engine/platform/fault.h"

namespace {

namespace fs = std::filesystem;
using varnwick::Json;

// The password of the benchmark's restic repositories, which hold nothing but its trees.
constexpr const char* kResticPassword = "varnwick-bench";
// Every that many files of the source is compared with its imported copy after each import.
constexpr std::size_t kSampleEvery = 97;

class QuietEvents final : public varnwick::app::EventSink {
 public:
  void emit(std::string_view, const Json&) override {}
};

// Calls one command and waits for its answer: resolved or not, and the value.
std::pair<bool, Json> call(varnwick::app::Dispatcher& dispatcher, std::string name, Json args) {
  return varnwick::bench::call_command(dispatcher, std::move(name), std::move(args));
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

// One line of the table: the run's times and its peers' (cp -a, rm -rf, restic restore; each
// followed by sync), round by round.
struct Row {
  std::vector<double> ours, copy, removal, restic;
  std::uint64_t written = 0, our_disk = 0, their_disk = 0;
};

// The ratios a row is held to, each to a peer timed in the same run; 0 where there is none.
struct Targets {
  double copy = 0, removal = 0, restic = 0;
};

Targets targets_of(const std::string& tree, bool full, bool restore) {
  Targets targets;
  if (restore) {
    // A restore into an empty installation deletes every file the import wrote.
    (full ? targets.copy : targets.removal) = full ? 2.0 : 1.2;
    return targets;
  }
  targets.restic = 1.6;
  if (tree == "saved-variables") targets.copy = full ? 2.5 : 2.0;
  if (tree == "small-files") targets.copy = full ? 1.6 : 1.8;
  return targets;
}

// "-" for a peer not timed, else the median of its times.
std::string seconds_cell(const std::vector<double>& times) {
  return times.empty() ? std::string("-") : fmt::format("{:.2f}", median(times));
}

std::string ratio_cell(const std::vector<double>& ours, const std::vector<double>& theirs) {
  return theirs.empty() ? std::string("-") : fmt::format("{:.2f}x", median(ours) / median(theirs));
}

// Whether the ratio to `theirs` is within `target` (0: no target), and the target's text.
bool within(const std::vector<double>& ours, const std::vector<double>& theirs, double target, const char* peer,
            std::string& text) {
  if (target == 0) return true;
  if (!text.empty()) text += " ";
  text += fmt::format("{}<={:.1f}", peer, target);
  if (theirs.empty()) {
    text += "(not timed)";
    return true;
  }
  const bool met = median(ours) / median(theirs) <= target;
  if (!met) text += "(NOT met)";
  return met;
}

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

  // restic joins the peers where it is installed; its repositories need a password.
  const bool restic = varnwick::bench::run_process({"restic", "version"}) == 0;
  ::setenv("RESTIC_PASSWORD", kResticPassword, 1);
  ::setenv("RESTIC_CACHE_DIR", (work + "/restic-cache").c_str(), 1);
  if (!restic) fmt::print("restic is not installed (bench/install-peers.sh installs it): its column stays empty\n");

  fmt::print("\n{:<16} {:<5} {:<7} {:>6} {:>7} {:>7} {:>7} {:>6} {:>7} {:>6} {:>9} {:>8} {:>10} {:>8} {:>10} {:>8}  {}\n",
             "tree", "into", "run", "files", "MB", "time s", "cp s", "x cp", "rm s", "x rm", "restic s", "x restic",
             "written MB", "disk MB", "cp disk MB", "peak MiB", "targets");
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

    // restic's snapshot of the tree, its paths relative to the installation's root.
    const std::string repository = work + "/restic/" + tree.name;
    if (restic) {
      fs::remove_all(repository);
      fs::create_directories(repository);
      const std::string snapshot = "cd '" + tree.source + "' && restic -q -r '" + repository + "' init && restic -q -r '" +
                                   repository + "' backup Interface WTF";
      if (varnwick::bench::run_process({"/bin/sh", "-c", snapshot}) != 0) {
        fmt::print(stderr, "{}: restic backup failed\n", tree.name);
        return 1;
      }
    }

    for (const bool full : {false, true}) {
      const std::string before = full ? tree.other : std::string();
      const std::string copy = "cp -a '" + tree.source + "/Interface' '" + tree.source + "/WTF' '" + destination +
                               "' && sync";
      const std::string removal = "rm -rf '" + destination + "/Interface' '" + destination + "/WTF' && sync";
      const std::string restore =
          "restic -q -r '" + repository + "' restore latest --target '" + destination + "' && sync";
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
        const std::uint64_t copy_disk = disk_bytes(RUSAGE_CHILDREN) - children_at;
        if (r == 0) failure = check_imported(tree, destination);

        // The files cp just wrote, deleted.
        start = std::chrono::steady_clock::now();
        if (failure.empty() && varnwick::bench::run_process({"/bin/sh", "-c", removal}) != 0) failure = "rm -rf failed";
        const double removal_s = seconds_since(start);

        double restic_s = 0;
        if (restic && failure.empty()) {
          if (!reset_destination(destination, before)) return 1;
          start = std::chrono::steady_clock::now();
          if (varnwick::bench::run_process({"/bin/sh", "-c", restore}) != 0) failure = "restic restore failed";
          restic_s = seconds_since(start);
          if (r == 0 && failure.empty()) failure = check_imported(tree, destination);
        }
        if (!failure.empty()) {
          fmt::print(stderr, "{} into {}, a peer: {}\n", tree.name, full ? "full" : "empty", failure);
          return 1;
        }
        if (r == 0) continue;
        imports.ours.push_back(import_s);
        imports.copy.push_back(copy_s);
        if (restic) imports.restic.push_back(restic_s);
        imports.written = import_written;
        imports.our_disk = import_disk;
        imports.their_disk = copy_disk;
        restores.ours.push_back(restore_s);
        restores.copy.push_back(copy_s);
        restores.removal.push_back(removal_s);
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
        const Targets targets = targets_of(tree.name, full, restore);
        std::string text;
        bool row_met = within(row.ours, row.copy, targets.copy, "cp", text);
        row_met = within(row.ours, row.removal, targets.removal, "rm", text) && row_met;
        row_met = within(row.ours, row.restic, targets.restic, "restic", text) && row_met;
        met = met && row_met;
        fmt::print("{:<16} {:<5} {:<7} {:>6} {:>7.1f} {:>7.2f} {:>7} {:>6} {:>7} {:>6} {:>9} {:>8} {:>10.1f} {:>8.1f} "
                   "{:>10.1f} {:>8}  {}\n",
                   tree.name, full ? "full" : "empty", restore ? "restore" : "import", tree.files.size(),
                   static_cast<double>(tree.bytes) / 1e6, median(row.ours), seconds_cell(row.copy),
                   ratio_cell(row.ours, row.copy), restore ? seconds_cell(row.removal) : std::string("-"),
                   restore ? ratio_cell(row.ours, row.removal) : std::string("-"), seconds_cell(row.restic),
                   ratio_cell(row.ours, row.restic), static_cast<double>(row.written) / 1e6,
                   static_cast<double>(row.our_disk) / 1e6, static_cast<double>(row.their_disk) / 1e6,
                   restore ? std::string("-") : fmt::format("{:.1f}", static_cast<double>(kib) / 1024.0), text);
      }
      std::fflush(stdout);
    }
    fs::remove(tree.archive);
    fs::remove_all(repository);
  }
  fs::remove_all(games);
  fs::remove_all(work + "/data");
  fs::remove_all(work + "/restic");
  if (flush_each_entry) fmt::print("every barrier flushed its entries one by one (--flush-each)\n");
  fmt::print("x PEER = the run's time / the peer's (each followed by sync, on the same files and destination): cp = "
             "cp -a, rm = rm -rf of the files cp wrote, restic = restic restore of a snapshot of the tree; written = "
             "bytes the run passed to write calls; disk = bytes sent to the disk (the run's, and cp's with sync's); "
             "every target met: {}\n",
             met ? "yes" : "NO");
  return 0;
}
