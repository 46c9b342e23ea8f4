/*
 * Lays out fake installations, Wine prefixes and proc folders as real files on disk, so that the
 * code under test reads them by path. The disk builders keep a root path and form the paths below
 * it with join; an installation's specialised methods all end in file or folder. Setters return
 * the builder itself, so calls can be chained. The Wine prefix also holds its registry keys in
 * memory and writes system.reg anew from them whenever a value is set. The probe touches no disk:
 * it hands back scripted answers under a mutex, so tests may ask it from several threads.
 */
#include "tests/support/fixture_builder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <unicode/unistr.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "tests/support/temp_dir.h"

namespace varnwick::testing {

namespace fs = std::filesystem;

namespace {

// Adds a slash only where one is missing: "a" and "a/" joined with "b" both give "a/b", and an
// empty folder gives "b" alone. Unlike the operator of std::filesystem::path, a relative part that
// begins with a slash does not replace the folder: "a" and "/b" give "a//b", which still lies
// below "a".
std::string join(std::string_view folder, std::string_view relative) {
  std::string out(folder);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(relative);
  return out;
}

std::string parent_of(const std::string& path) { return fs::path(path).parent_path().string(); }

void ensure_parent(const std::string& path) { make_dirs(parent_of(path)); }

// Replaces whatever is at `path` by a folder: present, but no file to read.
void replace_by_folder(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  make_dirs(path);
}

}  // namespace

// --- FakeInstallation ---------------------------------------------------------------------

FakeInstallation::FakeInstallation(std::string root) : root_(std::move(root)) {
  make_dirs(join(root_, "Interface/AddOns"));
  make_dirs(join(root_, "WTF"));
}

std::string FakeInstallation::operator/(std::string_view relative) const { return join(root_, relative); }

FakeInstallation& FakeInstallation::file(std::string_view relative, std::string_view content) {
  write_file(*this / relative, std::string(content));
  return *this;
}

FakeInstallation& FakeInstallation::folder(std::string_view relative) {
  make_dirs(*this / relative);
  return *this;
}

FakeInstallation& FakeInstallation::link(std::string_view relative, const std::string& target) {
  make_symlink(target, *this / relative);
  return *this;
}

FakeInstallation& FakeInstallation::fifo(std::string_view relative) {
  std::string path = *this / relative;
  // A FIFO can only be made in a folder that exists.
  ensure_parent(path);
  make_fifo(path);
  return *this;
}

FakeInstallation& FakeInstallation::remove(std::string_view relative) {
  std::error_code ec;
  // A missing path counts as nothing removed, not as an error, so removing what is not there
  // succeeds. A link is removed itself, not what it points at.
  fs::remove_all(*this / relative, ec);
  if (ec) throw std::runtime_error("cannot remove " + (*this / relative));
  return *this;
}

FakeInstallation& FakeInstallation::flavor_info(std::string_view content) { return file(".flavor.info", content); }

FakeInstallation& FakeInstallation::build_info(std::string_view content) { return file(".build.info", content); }

FakeInstallation& FakeInstallation::build_info_rows(
    const std::vector<std::pair<std::string, std::string>>& product_versions) {
  // The rows below must keep this column order. A pair holds the product first, but its column
  // comes last: {"wow", "11.0.2"} as the first pair ends in "|11.0.2|wow" and has 1 under Active.
  // Later rows get 0, and an empty list leaves the header line alone.
  std::string text = "Branch!STRING:0|Active!DEC:1|Build Key!HEX:16|Version!STRING:0|Product!STRING:0\n";
  bool first = true;
  for (const auto& [product, version] : product_versions) {
    text += "us|" + std::string(first ? "1" : "0") + "|0123456789abcdef0123456789abcdef|" + version + "|" +
            product + "\n";
    first = false;
  }
  return build_info(text);
}

// Values go in unescaped, so a line break inside one starts a new line of the text. The pair
// {"Title", "X"} becomes "## Title: X".
std::string toc_text(const TocFields& fields) {
  std::string text;
  for (const auto& [key, value] : fields) text += "## " + key + ": " + value + "\n";
  return text;
}

FakeInstallation& FakeInstallation::addon(std::string_view name, const TocFields& fields) {
  TocFields used = fields;
  // The defaults apply only to a wholly empty list: fields that hold just a title produce a TOC
  // without an interface line.
  if (used.empty()) used = {{"Interface", "110000"}, {"Title", std::string(name)}};
  return toc(name, std::string(name) + ".toc", toc_text(used));
}

FakeInstallation& FakeInstallation::toc(std::string_view addon, std::string_view toc_name, std::string_view content) {
  return addon_file(addon, toc_name, content);
}

FakeInstallation& FakeInstallation::addon_file(std::string_view addon, std::string_view relative,
                                               std::string_view content) {
  return file(join(join("Interface/AddOns", addon), relative), content);
}

FakeInstallation& FakeInstallation::account(std::string_view account) {
  return folder(join("WTF/Account", account));
}

FakeInstallation& FakeInstallation::character(std::string_view account, std::string_view realm,
                                              std::string_view character) {
  return folder(join(join(join("WTF/Account", account), realm), character));
}

// The account's SavedVariables folder is a sibling of its realm folders, so code that lists realms
// meets it too.
FakeInstallation& FakeInstallation::account_saved_variables(std::string_view account, std::string_view file_name,
                                                            std::string_view content) {
  return file(join(join(join("WTF/Account", account), "SavedVariables"), file_name), content);
}

FakeInstallation& FakeInstallation::character_saved_variables(std::string_view account, std::string_view realm,
                                                              std::string_view character, std::string_view file_name,
                                                              std::string_view content) {
  std::string folder_path = join(join(join(join("WTF/Account", account), realm), character), "SavedVariables");
  return file(join(folder_path, file_name), content);
}

FakeInstallation& FakeInstallation::config_wtf(std::string_view content) { return file("WTF/Config.wtf", content); }

// --- FakeGameFolder -----------------------------------------------------------------------

FakeGameFolder::FakeGameFolder(std::string path) : path_(std::move(path)) { make_dirs(path_); }

std::string FakeGameFolder::operator/(std::string_view relative) const { return join(path_, relative); }

// Constructing the installation creates its folders, so this const method still writes to the
// disk.
FakeInstallation FakeGameFolder::product(std::string_view folder_name) const {
  return FakeInstallation(*this / folder_name);
}

// --- FakeWinePrefix -----------------------------------------------------------------------

FakeWinePrefix::FakeWinePrefix(std::string path) : path_(std::move(path)) {
  // The dosdevices folder has to exist before drive puts links into it. The registry comes last,
  // written while keys_ is still empty.
  make_dirs(program_files());
  make_dirs(program_files_x86());
  make_dirs(users_public());
  make_dirs(*this / "drive_c/windows/system32");
  make_dirs(*this / "dosdevices");
  // A relative link target is resolved from the folder that holds the link, so "../drive_c" leads
  // from dosdevices back to the prefix's own drive_c.
  drive('c', "../drive_c");
  drive('z', "/");
  write_registry();
}

std::string FakeWinePrefix::operator/(std::string_view relative) const { return join(path_, relative); }
std::string FakeWinePrefix::drive_c() const { return *this / "drive_c"; }
std::string FakeWinePrefix::program_files() const { return *this / "drive_c/Program Files"; }
std::string FakeWinePrefix::program_files_x86() const { return *this / "drive_c/Program Files (x86)"; }
std::string FakeWinePrefix::users_public() const { return *this / "drive_c/users/Public"; }

// An empty `under` puts the game folder straight into drive_c, because join adds no second slash.
FakeGameFolder FakeWinePrefix::game_folder(std::string_view under) const {
  return FakeGameFolder(join(join(drive_c(), under), "World of Warcraft"));
}

// Both lookups compare exact spelling, including case, so two spellings of a key become two
// sections in the file. Keys and values stay in the order they were first set, and setting a value
// again replaces it in place.
FakeWinePrefix& FakeWinePrefix::registry_value(std::string_view key, std::string_view name, std::string_view value) {
  std::string relative(key);
  // Keys in system.reg are relative to the machine root, so the five characters of the prefix go:
  // "HKLM\Software\X" is stored as "Software\X". A key without the prefix is taken as it is.
  if (relative.starts_with("HKLM\\")) relative.erase(0, 5);
  auto it = std::find_if(keys_.begin(), keys_.end(), [&](const auto& entry) { return entry.first == relative; });
  if (it == keys_.end()) {
    keys_.push_back({relative, {}});
    // push_back may move the vector's storage and leave the old iterator dangling, so it is taken
    // afresh.
    it = std::prev(keys_.end());
  }
  auto& values = it->second;
  auto existing = std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == name; });
  if (existing != values.end()) {
    existing->second = std::string(value);
  } else {
    values.emplace_back(std::string(name), std::string(value));
  }
  // The whole file is written again from keys_. Content placed by system_reg never enters keys_,
  // so a later registry_value call overwrites it.
  write_registry();
  return *this;
}

FakeWinePrefix& FakeWinePrefix::system_reg(std::string_view content) {
  write_file(*this / "system.reg", std::string(content));
  return *this;
}

FakeWinePrefix& FakeWinePrefix::drive(char letter, const std::string& target) {
  std::string link = *this / (std::string("dosdevices/") + letter + ":");
  std::error_code ec;
  // A symbolic link cannot be made over an existing name, so an earlier link for this letter goes
  // first. Only the link is removed, never its target, and a letter not linked yet is no error.
  fs::remove(link, ec);
  make_symlink(target, link);
  return *this;
}

std::string FakeWinePrefix::windows_path(const std::string& host_path) const {
  std::string base = drive_c();
  if (host_path.compare(0, base.size(), base) != 0) throw std::runtime_error("not below drive_c: " + host_path);
  std::string out = "C:";
  std::string rest = host_path.substr(base.size());
  if (rest.empty()) rest = "/";
  for (char c : rest) out.push_back(c == '/' ? '\\' : c);
  return out;
}

// Works on UTF-16 units rather than bytes, so a character beyond U+FFFF yields two escapes, one
// for each surrogate: U+1F600 becomes \xd83d\xde00, while U+00FC becomes \x00fc. Malformed UTF-8
// is turned into U+FFFD by ICU.
std::string wine_registry_escape(std::string_view text) {
  icu::UnicodeString units =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  std::string out;
  for (std::int32_t i = 0; i < units.length(); ++i) {
    char16_t c = units.charAt(i);
    if (c > 127) {
      // Wine writes four digits when a hex digit follows, so the reader cannot run on.
      char buffer[12];
      std::snprintf(buffer, sizeof buffer, "\\x%04x", static_cast<unsigned>(c));
      out += buffer;
    } else if (c < 32) {
      char buffer[8];
      // Three octal digits fill the escape, so a digit that follows in the text is not taken into
      // it: a tab before "7" gives \0117.
      std::snprintf(buffer, sizeof buffer, "\\%03o", static_cast<unsigned>(c));
      out += buffer;
    } else {
      // One function serves both key names in brackets and strings in quotes, so the delimiters of
      // both are escaped in either place.
      if (c == '\\' || c == '"' || c == ']' || c == '[') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void FakeWinePrefix::write_registry() const {
  std::string text = "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n#arch=win64\n\n";
  // A key the game does not use, so the reader must look past other keys.
  text += "[Software\\\\Classes\\\\.txt] 1700000000\n#time=1d9a1b2c3d4e5f6\n@=\"txtfile\"\n\n";
  // The stored single backslashes are doubled by the escaping: "Software\X" is written as
  // [Software\\X]. The time stamps are constant, so the same keys give the same text.
  for (const auto& [key, values] : keys_) {
    text += "[" + wine_registry_escape(key) + "] 1700000000\n#time=1d9a1b2c3d4e5f6\n";
    for (const auto& [name, value] : values) {
      text += "\"" + wine_registry_escape(name) + "\"=\"" + wine_registry_escape(value) + "\"\n";
    }
    text += "\n";
  }
  write_file(*this / "system.reg", text);
}

// --- FakeProc -----------------------------------------------------------------------------

FakeProc::FakeProc(std::string root) : root_(std::move(root)) { make_dirs(root_); }

std::string FakeProc::pid_dir(int pid) const { return join(root_, std::to_string(pid)); }

FakeProc& FakeProc::process(int pid, const std::vector<std::string>& argv, const std::vector<std::string>& mapped_files,
                            const std::vector<std::string>& environment) {
  std::string dir = pid_dir(pid);
  make_dirs(dir);
  // Each argument ends in a NUL, the last one too, as in the real proc file system. An empty
  // argument keeps its place as a lone NUL, and no arguments at all leave the file empty.
  std::string cmdline;
  for (const std::string& arg : argv) {
    cmdline += arg;
    cmdline.push_back('\0');
  }
  write_file(join(dir, "cmdline"), cmdline);
  std::string maps;
  // Each file gets one range of 0x1000 bytes that starts where the last one ended:
  // 7f0000000000-7f0000001000, then 7f0000001000-7f0000002000. The low 16 bits of the start fill
  // the inode column, giving 0, 4096, 8192 and so on.
  unsigned long address = 0x7f0000000000UL;
  for (const std::string& file : mapped_files) {
    char prefix[96];
    std::snprintf(prefix, sizeof prefix, "%lx-%lx r--p 00000000 08:01 %lu", address, address + 0x1000,
                  address & 0xffff);
    maps += prefix;
    maps.append(26, ' ');
    for (char c : file) {
      // A raw line break would split the entry in two, so it is written as the kernel writes it in
      // maps, as \012. Other bytes, backslashes included, pass unchanged.
      if (c == '\n') {
        maps += "\\012";
      } else {
        maps.push_back(c);
      }
    }
    maps += "\n";
    address += 0x1000;
  }
  // An anonymous region, as every process has.
  maps += "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0                          [stack]\n";
  write_file(join(dir, "maps"), maps);
  std::string environ;
  for (const std::string& entry : environment) {
    environ += entry;
    environ.push_back('\0');
  }
  write_file(join(dir, "environ"), environ);
  return *this;
}

// The executable stands between two libraries, so a reader has to search the listing rather than
// take its first or last file. The environment has no WINEPREFIX, which leaves the mapped path as
// the clue to the prefix.
FakeProc& FakeProc::wine_client(int pid, std::string_view windows_executable, const std::string& host_executable) {
  return process(pid, {std::string(windows_executable)},
                 {"/usr/lib/wine/x86_64-unix/ntdll.so", host_executable, "/usr/lib/x86_64-linux-gnu/libc.so.6"},
                 {"HOME=/nonexistent-home", "WINEDEBUG=-all"});
}

FakeProc& FakeProc::wine_client_in_prefix(int pid, std::string_view windows_executable, const std::string& prefix) {
  return process(pid, {std::string(windows_executable)}, {"/usr/lib/wine/x86_64-unix/ntdll.so"},
                 {"HOME=/nonexistent-home", "WINEPREFIX=" + prefix});
}

FakeProc& FakeProc::kernel_thread(int pid) { return process(pid, {}); }

FakeProc& FakeProc::unreadable(int pid, std::string_view file) {
  std::string dir = pid_dir(pid);
  // A pid not set up yet gets an ordinary process first, so its other two files can be read. An
  // existing process keeps its own.
  if (!fs::exists(dir)) process(pid, {"C:\\windows\\system32\\services.exe"});
  // A folder in the file's place cannot be opened as a file, even by root.
  replace_by_folder(join(dir, file));
  return *this;
}

FakeProc& FakeProc::remove(int pid) {
  std::error_code ec;
  fs::remove_all(pid_dir(pid), ec);
  return *this;
}

// --- FakeSystemProbe ----------------------------------------------------------------------

FakeSystemProbe& FakeSystemProbe::set_locations(std::vector<std::string> locations) {
  std::lock_guard lock(mutex_);
  locations_ = std::move(locations);
  return *this;
}

FakeSystemProbe& FakeSystemProbe::set_any(ProcessStatus status) {
  std::lock_guard lock(mutex_);
  any_ = status;
  return *this;
}

FakeSystemProbe& FakeSystemProbe::set_installation(const std::string& root, ProcessStatus status) {
  // The setters lock as the queries do, so a test may change an answer while another thread is
  // asking.
  std::lock_guard lock(mutex_);
  by_root_[root] = status;
  return *this;
}

FakeSystemProbe& FakeSystemProbe::set_default_installation(ProcessStatus status) {
  std::lock_guard lock(mutex_);
  default_installation_ = status;
  return *this;
}

std::vector<std::string> FakeSystemProbe::default_install_locations() const {
  // The counters are atomic, so a test can read them without the mutex.
  ++location_calls_;
  std::lock_guard lock(mutex_);
  return locations_;
}

ProcessStatus FakeSystemProbe::detect_any_game_process() const {
  ++any_calls_;
  std::lock_guard lock(mutex_);
  return any_;
}

ProcessStatus FakeSystemProbe::detect_installation_process(const std::string& root) const {
  std::lock_guard lock(mutex_);
  // Recorded under the same lock as the lookup, so the order of asked_ is the order in which
  // answers were given. Repeated questions are kept.
  asked_.push_back(root);
  // by_root_ is const here, and operator[] would insert an entry; find leaves unknown roots out
  // and lets the default answer apply.
  auto it = by_root_.find(root);
  return it == by_root_.end() ? default_installation_ : it->second;
}

std::vector<std::string> FakeSystemProbe::asked_roots() const {
  // A copy goes out, so the caller can walk it while other threads keep asking.
  std::lock_guard lock(mutex_);
  return asked_;
}

}  // namespace varnwick::testing
