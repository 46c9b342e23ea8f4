// A fresh folder under the system temporary folder, removed with everything in it at the end.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varnwick::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The canonical absolute path of the folder.
  const std::string& path() const { return path_; }
  // path() + "/" + relative.
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// A test fixture whose tests each get a fresh `dir`.
class TempDirTest : public ::testing::Test {
 protected:
  TempDir dir;
};

// Small helpers for building fixtures; they abort the test on failure.
void write_file(const std::string& path, const std::string& contents);
std::string read_file(const std::string& path);
void make_dirs(const std::string& path);
void make_symlink(const std::string& target, const std::string& link);
void make_fifo(const std::string& path);
// The names of the entries directly in `folder`, sorted by bytes. Reads past the fault
// injection, so a listing made while faults are armed still shows what is really there.
std::vector<std::string> names_in(const std::string& folder);

}  // namespace varnwick::testing
