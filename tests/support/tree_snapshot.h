#pragma once

// A snapshot of a directory tree, to show that something outside a Sandbox
// was left exactly as it was: every entry's relative path, type and mode,
// with a digest of every file's bytes and every link's target. Short, so a
// failed comparison prints readably.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace test_support {

using TreeSnapshot = std::map<std::string, std::string>;

inline std::uint64_t fnv1a(const std::string& bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : bytes) hash = (hash ^ byte) * 0x100000001b3ULL;
  return hash;
}

inline TreeSnapshot snapshot_tree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  TreeSnapshot entries;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, error), end;
       !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::string description = "mode " + std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(path, std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      description += " size " + std::to_string(bytes.str().size()) + " fnv " +
                     std::to_string(fnv1a(bytes.str()));
    } else if (S_ISLNK(st.st_mode)) {
      description += " target " + fs::read_symlink(path, error).native();
    }
    entries[fs::relative(path, root, error).native()] = description;
  }
  return entries;
}

}  // namespace test_support
