/*
 * Builds the directories a test runs kiv in and reads back what kiv left there. The constructor
 * makes only the drops directory and its parent; start() and run() in the header then hand env()
 * to the child, which points it at this home. tree(), spool_bodies() and read_file() inspect the
 * outcome.
 */
#include "standin_sandbox.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "sql.h"

StandinSandbox::StandinSandbox() {
  std::error_code error;
  std::filesystem::create_directories(drops(), error);
  if (error) throw std::system_error(error, "create " + drops().string());
}

std::filesystem::path StandinSandbox::write_drop(const std::string& agent, const std::string& kind,
                                                 const std::string& bytes) const {
  const auto path = drop(agent, kind);
  // The stream is a temporary, so the file is closed, with its bytes written, before the path is
  // returned.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return path;
}

std::vector<EnvSetting> StandinSandbox::env(bool guarded) const {
  return {{"HOME", root_.string()},
          {"USERPROFILE", root_.string()},
          {"VRN_HOME", home().string()},
          {"VRN_TRAMPOLINE_GUARD", guarded ? std::optional<std::string>("1") : std::nullopt}};
}

std::vector<std::string> StandinSandbox::tree() const {
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
    entries.push_back(std::filesystem::relative(entry.path(), root_).string());
  }
  // Directory iteration has no fixed order, and callers compare two listings with ==.
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::vector<std::string> spool_bodies(const std::filesystem::path& db) {
  std::vector<std::string> bodies;
  if (!std::filesystem::exists(db)) return bodies;
  const test_support::Database handle = test_support::open_database(db, SQLITE_OPEN_READONLY);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(handle.get(), "SELECT body FROM messages ORDER BY id", -1, &statement,
                         nullptr) != SQLITE_OK) {
    // Reached, for example, when the file exists but its table doesn't yet, so a caller that polls
    // a spool has to expect it.
    throw std::runtime_error("can't read spool " + db.string() + ": " + sqlite3_errmsg(handle.get()));
  }
  const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> query(statement,
                                                                         &sqlite3_finalize);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    // SQLite's text pointer lasts only until the next step, so the bytes are copied here.
    bodies.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  }
  return bodies;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("can't read " + path.string());
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}
