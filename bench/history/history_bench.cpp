// History benchmark: an operation area of 100 finished imports of 4,000 records each (every
// record replaced a file, so each operation holds 4,000 backup copies), listed through the
// commands the window calls. Each measurement runs in a fresh process, as the program's first
// of its run: import_recoveries, then again; operation_history, then again; and, as a player
// goes, import_recoveries and analyze_import of a small archive, then run_import, timed from
// its call to its first progress report (and, for comparison, the same with run_import as the
// first listing of the run). Prints each time and its bound; fails when a bound is missed or an
// answer is wrong (the listing must show every operation, the import must succeed).
//
//   history_bench WORK_FOLDER [--runs N]
//
// Run it on two processors, as the bounds are meant: `taskset -c 0,1 history_bench ...`. The
// area is generated into WORK_FOLDER once and reused while its shape stays the same; each
// import's operation is removed again, so every run lists the same 100 operations.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/lib/dispatcher.h"
#include "app/lib/managed_states.h"
#include "app/lib/worker_pool.h"
#include "bench/support/child_process.h"
#include "bench/support/command_call.h"
#include "engine/core/preferences.h"
#include "engine/export/export_plan.h"
#include "engine/export/export_writer.h"
#include "engine/importing/pending_operations.h"
#include "engine/importing/transaction/journal_writer.h"
#include "engine/importing/transaction/operation_area.h"

namespace {

namespace fs = std::filesystem;
using varnwick::Json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kOperations = 100;
constexpr std::size_t kRecords = 4'000;
constexpr double kFirstBound = 1.5;
constexpr double kRepeatBound = 0.3;
constexpr double kProgressBound = 0.3;
// The BLAKE3 digest of no bytes: every backup copy of the area is empty, so the area costs
// inodes, not disk space.
constexpr std::string_view kEmptyDigest = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";

// Records the moment of the first "operation-progress" of one operation.
class ProgressClock final : public varnwick::app::EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override {
    if (event != "operation-progress" || payload.value("operationId", std::string()) != watched_) return;
    std::lock_guard lock(mutex_);
    if (!first_) first_ = Clock::now();
  }
  void watch(std::string id) {
    std::lock_guard lock(mutex_);
    watched_ = std::move(id);
    first_.reset();
  }
  std::optional<Clock::time_point> first() {
    std::lock_guard lock(mutex_);
    return first_;
  }

 private:
  std::mutex mutex_;
  std::string watched_;
  std::optional<Clock::time_point> first_;
};

// Calls one command and waits for its answer: resolved or not, and the value.
std::pair<bool, Json> call(varnwick::app::Dispatcher& dispatcher, std::string name, Json args) {
  return varnwick::bench::call_command(dispatcher, std::move(name), std::move(args));
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

std::string digest_of(std::size_t a, std::size_t b) { return fmt::format("{:032x}{:032x}", a + 1, b + 1); }

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The area of `data`, generated unless the stamp of its last generation says it has this shape.
std::string ensure_area(const std::string& data, const std::string& root) {
  const std::string stamp = fmt::format("{} operations of {} records, root {}\n", kOperations, kRecords, root);
  const std::string stamp_path = data + "/../history-stamp";
  if (read_text(stamp_path) == stamp) return {};
  fs::remove_all(data);
  fs::create_directories(data);
  auto area = varnwick::ensure_operations_dir(data);
  if (!area) return "operation area: " + area.error().diagnostic();
  for (std::size_t op = 0; op < kOperations; ++op) {
    varnwick::Journal journal;
    journal.created_ms = 1'700'000'000'000ULL + op * 60'000;
    journal.id = fmt::format("{}-4242-{}", journal.created_ms, op);
    journal.root = root;
    journal.archive_hash = digest_of(op, 0);
    journal.status = "complete";
    journal.records.reserve(kRecords);
    for (std::size_t r = 0; r < kRecords; ++r) {
      varnwick::Record record;
      record.path = fmt::format("WTF/Account/ACCOUNT{}/Realm{}/Character{}/SavedVariables/Addon{}.lua", op % 3,
                                r % 7, r % 50, r);
      record.before = std::string(kEmptyDigest);
      record.original_size = 0;
      record.after = digest_of(op, r);
      record.size = 1'000 + r;
      journal.records.push_back(std::move(record));
    }
    auto folder = varnwick::create_operation_folder(*area, journal.id);
    if (!folder) return "operation folder: " + folder.error().diagnostic();
    if (auto written = varnwick::write_journal(*folder, journal); !written) {
      return "journal: " + written.error().diagnostic();
    }
    for (std::size_t r = 0; r < kRecords; ++r) {
      std::ofstream(*folder + "/" + varnwick::backup_copy_name(r));
    }
  }
  if (varnwick::bench::run_process({"sync"}) != 0) return "sync failed";
  write_text(stamp_path, stamp);
  return {};
}

// A small installation `_retail_` below `folder` with `files` files of its own bytes.
std::string make_installation(const std::string& folder, int files) {
  const std::string root = folder + "/_retail_";
  fs::remove_all(folder);
  fs::create_directories(root + "/Interface/AddOns/BenchAddon");
  fs::create_directories(root + "/WTF/Account/BENCH/SavedVariables");
  for (int i = 0; i < files; ++i) {
    write_text(root + fmt::format("/WTF/Account/BENCH/SavedVariables/File{}.lua", i), fmt::format("Value{} = {}\n", i, i));
  }
  write_text(root + "/Interface/AddOns/BenchAddon/BenchAddon.toc", "## Title: Bench\n");
  return root;
}

struct Figures {
  double first = 0;
  double again = 0;
};

// One measurement in this process, which has listed nothing yet: `what` is "recoveries",
// "history", "import" or "cold-import". Prints the seconds on standard output.
int measure(const std::string& what, const std::string& data, const std::string& archive,
            const std::string& destination) {
  auto states = std::make_shared<varnwick::app::ManagedStates>(data);
  auto events = std::make_shared<ProgressClock>();
  varnwick::app::Dispatcher dispatcher(states, events, std::make_shared<varnwick::app::WorkerPool>());
  auto timed = [&](const std::string& command, Json args, std::pair<bool, Json>& answer) {
    const auto start = Clock::now();
    answer = call(dispatcher, command, std::move(args));
    return seconds_between(start, Clock::now());
  };
  std::pair<bool, Json> answer;
  if (what == "recoveries" || what == "history") {
    const std::string command = what == "recoveries" ? "import_recoveries" : "operation_history";
    Figures figures;
    figures.first = timed(command, Json::object(), answer);
    if (!answer.first) {
      fmt::print(stderr, "{}: {}\n", command, answer.second.dump());
      return 1;
    }
    if (what == "recoveries" && !answer.second.empty()) {
      fmt::print(stderr, "import_recoveries lists {} pending operations, not none\n", answer.second.size());
      return 1;
    }
    if (what == "history" && answer.second["backups"].size() != kOperations) {
      fmt::print(stderr, "operation_history shows {} backups, not {}\n", answer.second["backups"].size(), kOperations);
      return 1;
    }
    figures.again = timed(command, Json::object(), answer);
    if (!answer.first) return 1;
    fmt::print("{:.4f} {:.4f}\n", figures.first, figures.again);
    return 0;
  }
  if (what == "import") {
    // The window lists the pending recoveries when the import view opens.
    (void)timed("import_recoveries", Json::object(), answer);
    if (!answer.first) return 1;
  }
  Json request = {{"archive", archive},
                  {"destination", destination},
                  {"options", Json::object()},
                  {"operationId", "bench-analyze"}};
  auto [analysed, plan] = call(dispatcher, "analyze_import", Json{{"request", std::move(request)}});
  if (!analysed) {
    fmt::print(stderr, "analyze_import: {}\n", plan.dump());
    return 1;
  }
  events->watch("bench-import");
  Json run = {{"planId", plan["planId"]}, {"operationId", "bench-import"}, {"confirmed", true}};
  const auto start = Clock::now();
  auto [done, result] = call(dispatcher, "run_import", Json{{"request", std::move(run)}});
  const auto first = events->first();
  if (!done || !first) {
    fmt::print(stderr, "run_import: {}\n", result.dump());
    return 1;
  }
  // The next run lists the same 100 operations.
  auto area = varnwick::existing_operations_dir(data);
  if (area && *area) fs::remove_all(**area + "/" + result.value("operationId", std::string("missing")));
  fmt::print("{:.4f} {:.4f}\n", seconds_between(start, *first), seconds_between(start, Clock::now()));
  return 0;
}

std::optional<Figures> run_child(const std::string& self, const std::string& what, const std::string& data,
                                 const std::string& archive, const std::string& destination,
                                 const std::string& out) {
  if (varnwick::bench::run_process({self, "--once", what, data, archive, destination}, out) != 0) return std::nullopt;
  std::istringstream in(read_text(out));
  Figures figures;
  if (!(in >> figures.first >> figures.again)) return std::nullopt;
  return figures;
}

int processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--once") == 0) return measure(argv[2], argv[3], argv[4], argv[5]);
  if (argc < 2 || argv[1][0] == '-') {
    fmt::print(stderr, "usage: {} WORK_FOLDER [--runs N]\n", argv[0]);
    return 2;
  }
  int runs = 3;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  const std::string work = fs::absolute(argv[1]).string();
  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::string data = work + "/data/varnwick";
  const std::string destination = work + "/games/_retail_";
  const std::string archive = work + "/small.varnwick";
  fs::create_directories(work + "/games");
  if (!fs::exists(destination + "/WTF")) make_installation(work + "/games", 0);
  if (std::string failure = ensure_area(data, destination); !failure.empty()) {
    fmt::print(stderr, "generating the area: {}\n", failure);
    return 1;
  }
  varnwick::Preferences preferences;
  preferences.wow_directories = {destination};
  if (auto written = varnwick::write_preferences_file(data, preferences); !written) {
    fmt::print(stderr, "preferences: {}\n", written.error().diagnostic());
    return 1;
  }
  const std::string source = make_installation(work + "/source", 20);
  fs::remove(archive);
  varnwick::CancelFlag cancel;
  auto plan = varnwick::plan_export(source, varnwick::Selection{}, cancel, {});
  varnwick::ProgressEmitter emitter([](std::string_view, const varnwick::ProgressUpdate&) {}, "bench");
  auto exported =
      plan ? varnwick::run_export_write(*plan, archive, {}, cancel, emitter) : std::unexpected(plan.error());
  if (!exported) {
    fmt::print(stderr, "export failed: {}\n", exported.error().diagnostic());
    return 1;
  }

  struct Line {
    std::string what;
    std::string first_label, again_label;
    double first_bound, again_bound;  // 0: no bound
    std::vector<double> first, again;
  };
  std::vector<Line> lines = {
      {"recoveries", "import_recoveries, first", "import_recoveries, again", kFirstBound, kRepeatBound, {}, {}},
      {"history", "operation_history, first", "operation_history, again", kFirstBound, kRepeatBound, {}, {}},
      {"import", "run_import to 1st progress", "run_import, whole", kProgressBound, 0, {}, {}},
      {"cold-import", "run_import to 1st progress, first listing of the run", "run_import, whole, same", 0, 0, {}, {}},
  };
  for (int r = 0; r < runs; ++r) {
    for (Line& line : lines) {
      // Each import adds files to the destination: the next one starts from the same tree.
      if (line.what.ends_with("import")) make_installation(work + "/games", 0);
      auto figures = run_child(self, line.what, data, archive, destination, work + "/child.out");
      if (!figures) {
        fmt::print(stderr, "{} failed\n", line.what);
        return 1;
      }
      line.first.push_back(figures->first);
      line.again.push_back(figures->again);
    }
  }
  fmt::print("\n{} finished operations of {} records, median of {} runs, {} processors\n", kOperations, kRecords,
             runs, processors());
  fmt::print("{:<56} {:>8} {:>8}\n", "measure", "time s", "bound s");
  bool met = true;
  auto row = [&met](const std::string& label, const std::vector<double>& values, double bound) {
    const double value = median(values);
    const bool ok = bound == 0 || value <= bound;
    met = met && ok;
    fmt::print("{:<56} {:>8.3f} {:>8}{}\n", label, value, bound == 0 ? std::string("-") : fmt::format("{:.1f}", bound),
               ok ? "" : "  MISSED");
  };
  for (const Line& line : lines) {
    row(line.first_label, line.first, line.first_bound);
    row(line.again_label, line.again, line.again_bound);
  }
  return met ? 0 : 1;
}
