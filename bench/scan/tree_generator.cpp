/*
 * Builds a made-up game installation on disk from a shape and a seed: addon folders with TOC files
 * and Lua files, then an account with saved variables and characters. Only the TOC files and the
 * build info hold real text; the other files are given a length and no data, so a large tree is
 * quick to make and takes little disk space. Folders are made parent first, since each call
 * creates one level, and any failure throws, leaving a partial tree behind.
 */
#include "bench/scan/tree_generator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

namespace varnwick::bench {

namespace {

void make_dir(const std::string& path) {
  // A folder that already exists is accepted, but its parent must exist: the caller of
  // generate_installation has to create the folder above the one it passes.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) throw std::runtime_error("mkdir " + path);
}

void write_text(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("create " + path);
  const char* data = text.data();
  std::size_t left = text.size();
  // One write may take only part of the text, so the loop moves on by what was accepted until
  // nothing is left.
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("write " + path);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void write_sparse(const std::string& path, std::uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("create " + path);
  // Extending an empty file gives it the wanted size without writing data; reading it would yield
  // zero bytes.
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    ::close(fd);
    throw std::runtime_error("truncate " + path);
  }
  ::close(fd);
}

}  // namespace

std::string generate_installation(const std::string& folder, const TreeShape& shape, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  // Every draw comes from the one engine, so adding, removing or moving a call changes the sizes
  // and versions drawn after it.
  auto pick = [&](std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(random);
  };
  const std::string root = folder + "/_retail_";
  make_dir(folder);
  make_dir(root);
  make_dir(root + "/Interface");
  make_dir(root + "/Interface/AddOns");
  make_dir(root + "/WTF");
  write_text(folder + "/.build.info",
             "Branch!STRING:0|Active!DEC:1|Build Key!HEX:16|Version!STRING:0|Product!STRING:0\n"
             "eu|1|0123456789abcdef|11.0.5.57689|wow\n");

  std::vector<std::string> addon_ids;
  for (int a = 0; a < shape.addons; ++a) {
    // Every fifth addon is a module of the one before it, as option and locale addons are.
    std::string id = (a % 5 == 4) ? fmt::format("{}_Options", addon_ids.back()) : fmt::format("Addon{:04}", a);
    addon_ids.push_back(id);
    const std::string dir = root + "/Interface/AddOns/" + id;
    make_dir(dir);
    std::string toc = fmt::format(
        "## Interface: 110005\n## Title: |cff33ff99{0}|r\n## Title-deDE: {0} (DE)\n## Notes: Generated addon {0}\n"
        "## Author: Bench\n## Version: 1.{1}.{2}\n## SavedVariables: {0}DB, SharedBenchDB\n"
        "## SavedVariablesPerCharacter: {0}CharDB\n",
        id, pick(0, 20), pick(0, 99));
    // The module's own id is already at the back of the list, so its parent is the one before it.
    if (a % 5 == 4) toc += fmt::format("## Dependencies: {}\n", addon_ids[addon_ids.size() - 2]);
    toc += "\ncore.lua\nlocale.lua\n";
    write_text(dir + "/" + id + ".toc", toc);
    write_text(dir + "/" + id + "_Mainline.toc", toc);
    // The two TOC files count towards the addon's total. With 150 files per addon, the loop below
    // adds file002 to file149.
    int written = 2;
    std::vector<std::string> subfolders;
    for (int s = 0; s < shape.subfolders_per_addon; ++s) {
      subfolders.push_back(fmt::format("{}/module{}", dir, s));
      make_dir(subfolders.back());
    }
    for (; written < shape.files_per_addon; ++written) {
      // Files are dealt out in turn: with three subfolders, file002 goes to module2 and file003 to
      // module0. Without subfolders they go beside the TOC.
      const std::string& where = subfolders.empty() ? dir : subfolders[static_cast<std::size_t>(written) % subfolders.size()];
      write_sparse(fmt::format("{}/file{:03}.lua", where, written), pick(200, 40'000));
    }
  }

  const std::string account = root + "/WTF/Account/BENCHACCOUNT";
  make_dir(root + "/WTF/Account");
  make_dir(account);
  make_dir(account + "/SavedVariables");
  write_sparse(root + "/WTF/Config.wtf", 4000);
  write_sparse(account + "/bindings-cache.wtf", 9000);
  for (const std::string& id : addon_ids) write_sparse(account + "/SavedVariables/" + id + ".lua", pick(100, 200'000));
  make_dir(account + "/Realm One");
  for (int c = 0; c < shape.characters; ++c) {
    const std::string character = fmt::format("{}/Realm One/Hero{:02}", account, c);
    make_dir(character);
    make_dir(character + "/SavedVariables");
    write_sparse(character + "/layout-local.txt", 3000);
    for (int v = 0; v < shape.saved_variables_per_character; ++v) {
      // The ids repeat once v passes the number of addons, and a repeated name replaces the
      // earlier file, so a character has at most one file per addon.
      const std::string& id = addon_ids[static_cast<std::size_t>(v) % addon_ids.size()];
      write_sparse(fmt::format("{}/SavedVariables/{}.lua", character, id), pick(100, 50'000));
    }
  }
  return root;
}

}  // namespace varnwick::bench
