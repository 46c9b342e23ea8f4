/*
 * Builds a small game installation and data directory on disk, the plan that changes them, and the
 * trees a test compares the result with. `files` drives it all: `build` writes the old contents,
 * `plan` turns the entries into records in the same order, and `source` and `apply_first` look up
 * new contents by that same index. `add_files` rebuilds the disk before reading `original` from
 * it, then derives `imported` in memory, so neither tree follows what a transaction later does to
 * the folder.
 */
#include "tests/support/transaction_fixture.h"

#include <filesystem>
#include <sstream>

#include "engine/archive/blake3_hash.h"
#include "engine/importing/transaction/operation_area.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/flush_recorder.h"
#include "tests/support/sample_bytes.h"
#include "tests/support/temp_dir.h"

namespace varnwick::testing {

namespace fs = std::filesystem;

Tree read_tree(const std::string& root) {
  Tree tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& path = it->path();
    TreeEntry entry;
    // The status of the entry itself, not of what a link points to, decides whether it counts as a
    // folder.
    const fs::file_status status = fs::symlink_status(path);
    entry.folder = fs::is_directory(status);
    entry.mode = static_cast<unsigned>(status.permissions()) & 07777u;
    if (!entry.folder) entry.content = read_file(path.string());
    tree.emplace(fs::relative(path, root).generic_string(), std::move(entry));
  }
  return tree;
}

// The stream goes back to decimal at the end, or numbers printed after the mode would come out in
// octal.
void PrintTo(const TreeEntry& entry, std::ostream* os) {
  if (entry.folder) {
    *os << "folder ";
  } else {
    *os << "file " << entry.content.size() << " bytes ";
  }
  *os << std::oct << entry.mode << std::dec;
}

// Empty when the trees are equal. A differing path is reported with the size and mode found in
// `got`, so a mode change alone shows up here too.
std::string tree_difference(const Tree& want, const Tree& got) {
  std::ostringstream out;
  for (const auto& [path, entry] : want) {
    auto found = got.find(path);
    if (found == got.end()) {
      out << " missing " << path << ";";
    } else if (!(found->second == entry)) {
      out << " differs " << path << " (" << found->second.content.size() << " bytes, mode " << std::oct
          << found->second.mode << std::dec << ");";
    }
  }
  for (const auto& [path, entry] : got) {
    if (!want.contains(path)) out << " extra " << path << ";";
  }
  return out.str();
}

bool same_contents(const Tree& got, const Tree& want) {
  // With equal sizes, finding each path of `want` in `got` also rules out extra paths, so one pass
  // is enough.
  if (got.size() != want.size()) return false;
  for (const auto& [path, entry] : want) {
    auto found = got.find(path);
    if (found == got.end() || found->second.folder != entry.folder || found->second.content != entry.content) {
      return false;
    }
  }
  return true;
}

std::vector<PlannedFile> many_planned_files(std::size_t count, std::size_t large_size) {
  std::vector<PlannedFile> more;
  for (std::size_t i = 0; i < count; ++i) {
    // Entries 0, 25, 50 and so on are large; entry 7 is 47 bytes, and its new content 50. The
    // three extra bytes make a replacement always change the file's size.
    const std::size_t size = i % 25 == 0 ? large_size : 40 + i;
    std::string fresh = pseudo_random_bytes(size + 3, 1000 + i);
    // Entries 0, 3, 6 and 9 share the folder Char0, and 12, 15 and 18 share Char1. Entry 75 is
    // both new and large.
    if (i % 3 == 0) {
      more.push_back({"WTF/Account/ACC/Realm/Char" + std::to_string(i / 10) + "/SavedVariables/Addon" +
                          std::to_string(i) + ".lua",
                      std::nullopt, std::move(fresh)});
    } else {
      more.push_back({"Interface/AddOns/Addon" + std::to_string(i % 7) + "/File" + std::to_string(i) + ".lua",
                      pseudo_random_bytes(size, 2000 + i), std::move(fresh)});
    }
  }
  return more;
}

std::string digest_of(const std::string& content) { return blake3_hex(content); }

TransactionFixture::TransactionFixture(const std::string& base, bool with_read_only_target)
    : TransactionFixture(base + "/game", base + "/data", with_read_only_target) {}

TransactionFixture::TransactionFixture(std::string root_, std::string data_, bool with_read_only_target)
    : root(std::move(root_)), data(std::move(data_)) {
  files.push_back({"WTF/Config.wtf", pseudo_random_bytes(300 * 1024, 1), pseudo_random_bytes(300 * 1024 + 77, 2), 0640});
  files.push_back({"WTF/Account/ACC/Realm/Char/SavedVariables/New.lua", std::nullopt, "NewVariables = { 1, 2, 3 }\n"});
  files.push_back({"WTF/Account/ACC/macros-cache.txt", std::string("MACRO 1 \"Heal\" Spell_Holy\n"), ""});
  if (with_read_only_target) {
    files.push_back({"WTF/Account/ACC/SavedVariables/Locked.lua", std::string("Locked = true\n"), "Locked = false\n",
                     0444});
  }
  // Adds nothing, but builds the installation and works out both trees for the files above.
  add_files({});
}

void TransactionFixture::add_files(std::vector<PlannedFile> more) {
  for (PlannedFile& file : more) files.push_back(std::move(file));
  build();
  original = read_tree(root);
  imported = original;
  for (const PlannedFile& file : files) {
    std::string folder;
    // Visits each parent folder from the top: for "WTF/Config.wtf" just "WTF". Folders already in
    // the tree keep the mode read from disk; only those the import has to create get 0755.
    for (std::size_t slash = file.path.find('/'); slash != std::string::npos; slash = file.path.find('/', slash + 1)) {
      folder = file.path.substr(0, slash);
      if (!imported.contains(folder)) imported[folder] = TreeEntry{true, "", 0755 & ~0022u};
    }
    // A replaced file keeps its old mode, so Config.wtf stays 0640, while a new file is expected
    // with 0644.
    imported[file.path] = TreeEntry{false, file.new_content, file.old_content ? file.old_mode : 0644u};
  }
}

void TransactionFixture::build() const {
  fs::remove_all(root);
  fs::remove_all(operations_folder());
  FakeInstallation game(root);
  game.file("WTF/Account/ACC/SavedVariables/Other.lua", "Other = 1\n");
  for (const PlannedFile& file : files) {
    if (!file.old_content) continue;
    game.file(file.path, *file.old_content);
  }
  // Modes are set after all contents are written, so a read-only one such as 0444 cannot get in
  // the way of the writing.
  for (const PlannedFile& file : files) {
    if (file.old_content) fs::permissions(game / file.path, fs::perms(file.old_mode));
  }
  make_dirs(data);
  if (!ensure_operations_dir(data)) throw std::runtime_error("no operation area");
}

TransactionPlan TransactionFixture::plan() const {
  TransactionPlan plan;
  for (const PlannedFile& file : files) {
    Record record;
    record.path = file.path;
    // A file that does not exist yet leaves `before` and `original_size` as Record initialises
    // them.
    if (file.old_content) {
      record.before = digest_of(*file.old_content);
      record.original_size = file.old_content->size();
    }
    record.after = digest_of(file.new_content);
    record.size = file.new_content.size();
    plan.records.push_back(std::move(record));
  }
  plan.archive_hash = std::string(64, 'e');
  plan.data_directory = data;
  plan.root = root;
  return plan;
}

SourceWriter TransactionFixture::source() const {
  // The writer holds its own copy of `files`, so it may outlive the fixture and does not see later
  // `add_files` calls. An `n` past the end throws from `at`.
  return [contents = files](std::size_t n, int fd) -> Result<void> {
    if (auto written = platform::write_all(fd, contents.at(n).new_content); !written) {
      return std::unexpected(import_io_error(written.error()));
    }
    return {};
  };
}

std::string TransactionFixture::operations_folder() const { return data + "/import-operations"; }

std::optional<std::string> TransactionFixture::operation_folder() const {
  // Plain files in the area are skipped. With several folders, whichever the directory yields
  // first is returned, as the iteration has no set order.
  for (const auto& entry : fs::directory_iterator(operations_folder())) {
    if (entry.is_directory()) return entry.path().string();
  }
  return std::nullopt;
}

// `count` must not exceed the number of files: the index is not checked.
void TransactionFixture::apply_first(std::size_t count) const {
  for (std::size_t n = 0; n < count; ++n) {
    const std::string target = root + "/" + files[n].path;
    write_file(target + ".applied", files[n].new_content);
    // The new content takes the replaced file's permission bits, as the commit gives it.
    std::error_code missing;
    // Read before the rename, while the target still names the old file. For a new file the call
    // reports an error and the mode from `write_file` stays.
    const fs::perms mode = fs::status(target, missing).permissions();
    if (!missing) fs::permissions(target + ".applied", mode);
    fs::rename(target + ".applied", target);
  }
}

void TransactionFixture::take_power_cut_state(const FlushRecorder& recorder, std::size_t step) const {
  TempDir cut;
  recorder.build_power_cut_state(step, cut.path());
  // The old folders go first because a rename cannot replace a folder that still has entries. The
  // rebuilt ones are found by last path component, so /x/game comes from "game" in `cut`; `root`
  // and `data` therefore need different last names and no trailing slash. The renames also need
  // the temporary folder on the same file system.
  fs::remove_all(root);
  fs::remove_all(data);
  fs::rename(cut / fs::path(root).filename().string(), root);
  fs::rename(cut / fs::path(data).filename().string(), data);
}

}  // namespace varnwick::testing
