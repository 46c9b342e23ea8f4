// A game installation in a known state, a plan of changes to it, and what a test needs to tell
// whether the installation came out exactly as it was or exactly as imported: for the tests of
// the import transaction, its roll-back, its crash and power-cut runs and the recovery commands.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "engine/importing/transaction/transaction.h"

namespace varnwick::testing {

// One file or folder of a tree, as a player would compare it.
struct TreeEntry {
  bool folder = false;
  std::string content;  // files only
  unsigned mode = 0;    // permission bits
  bool operator==(const TreeEntry&) const = default;
};
// For gtest: "folder 0755" or "file 12 bytes 0644".
void PrintTo(const TreeEntry& entry, std::ostream* os);
// Every entry below a root by its relative path ("/" separators). Read with the standard
// library, past any fault plan.
using Tree = std::map<std::string, TreeEntry>;
Tree read_tree(const std::string& root);
// The paths where two trees differ, for a failure message.
std::string tree_difference(const Tree& want, const Tree& got);
// Whether two trees hold the same names, kinds and contents, modes left aside: a power-cut
// state is rebuilt without them.
bool same_contents(const Tree& got, const Tree& want);

class FlushRecorder;

// One file the plan writes: its content now (none: it does not exist) and the content it gets.
struct PlannedFile {
  std::string path;
  std::optional<std::string> old_content;
  std::string new_content;
  unsigned old_mode = 0644;
};

// The fixture installation `root` and the data directory `data` with its operation area:
//   WTF/Config.wtf                      300 KiB replaced by 300 KiB + 77 bytes (a copy of several
//                                       chunks, so a stop can land in the middle of one)
//   WTF/Account/ACC/Realm/Char/SavedVariables/New.lua   a new file in three new folders
//   WTF/Account/ACC/macros-cache.txt   replaced by an empty file
//   WTF/Account/ACC/SavedVariables/Locked.lua   read-only (0444), with `with_read_only_target`;
//                                       last, so everything else is applied before it refuses
//   WTF/Account/ACC/SavedVariables/Other.lua    not in the plan
struct TransactionFixture {
  // The installation at base/game, the data directory base/data.
  TransactionFixture(const std::string& base, bool with_read_only_target);
  TransactionFixture(std::string root, std::string data, bool with_read_only_target);

  // (Re)creates the installation and an empty operation area in the data directory; the data
  // directory's other files stay.
  void build() const;
  // Appends files to the plan, then builds the installation again and works out `original` and
  // `imported` anew.
  void add_files(std::vector<PlannedFile> more);

  TransactionPlan plan() const;
  // Writes the new content of record n.
  SourceWriter source() const;
  // Gives the first `count` records their new content as a crash in the commit phase leaves
  // them: each put in place by a rename with the replaced file's permission bits, as the commit
  // does, so the file it replaces (which a backup copy may name too) keeps its bytes.
  void apply_first(std::size_t count) const;
  std::string operations_folder() const;
  // The one operation folder of the area (the test runs one transaction), or none.
  std::optional<std::string> operation_folder() const;
  // Replaces the installation and the data directory with what a power cut after `step` events
  // of `recorder` would have left of them; the recorder's root is their common parent.
  void take_power_cut_state(const FlushRecorder& recorder, std::size_t step) const;

  std::string root;
  std::string data;
  std::vector<PlannedFile> files;
  Tree original;  // the installation before the transaction
  Tree imported;  // the installation after it completed
};

// `count` more files for a plan, enough for the transaction to share its records among
// threads: every third a new file in a new folder, the others replacing files spread over seven
// addon folders; every 25th is `large_size` bytes long (several chunks), the others a few dozen.
std::vector<PlannedFile> many_planned_files(std::size_t count, std::size_t large_size = 200 * 1024);

// A probe whose answers about an installation come in the order given, the last one repeated;
// it counts the questions.
class SequenceProbe final : public SystemProbe {
 public:
  explicit SequenceProbe(std::vector<ProcessStatus> answers) : answers_(std::move(answers)) {}
  std::vector<std::string> default_install_locations() const override { return {}; }
  ProcessStatus detect_any_game_process() const override { return ProcessStatus::not_running; }
  ProcessStatus detect_installation_process(const std::string&) const override {
    const std::size_t n = calls_++;
    return answers_.at(n < answers_.size() ? n : answers_.size() - 1);
  }
  std::size_t calls() const { return calls_; }

 private:
  std::vector<ProcessStatus> answers_;
  mutable std::size_t calls_ = 0;
};

// The digest of a text, as records hold it.
std::string digest_of(const std::string& content);

}  // namespace varnwick::testing
