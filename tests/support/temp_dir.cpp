/*
 * Gives a test a fresh folder that is deleted with its TempDir object, and stateless helpers that
 * fill and inspect folders by path. write_file and make_symlink create missing parent folders
 * first, while make_fifo needs its folder to exist.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace varnwick::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "varnwick-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Resolves links in the temporary directory's own path, so that paths built from this one match
  // those that resolved code reports.
  path_ = fs::canonical(pattern).string();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable again (tests may drop permissions).
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The chmod runs before the increment that descends into the folder, so one left at mode 0000
    // can still be entered. Links are skipped because chmod follows them and would change a target
    // outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  fs::remove_all(path_, ec);
}

void make_dirs(const std::string& path) { fs::create_directories(path); }

void write_file(const std::string& path, const std::string& contents) {
  fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << contents;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void make_symlink(const std::string& target, const std::string& link) {
  fs::path p(link);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  // The target is stored as given and need not exist, so dangling links can be made.
  fs::create_symlink(target, link);
}

void make_fifo(const std::string& path) {
  if (::mkfifo(path.c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
}

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // Directory iteration has no specified order; sorting makes the result comparable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace varnwick::testing
