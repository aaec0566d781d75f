/*
 * Works out the paths the commands share: the tool home from the environment, the spool and the
 * live context below it, and the drop directory from the working directory.
 */
#include "tool_home.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include "kiv_error.h"

namespace {

const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  // An empty value would make the paths built on it relative to the working directory, so it
  // counts as unset.
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

std::filesystem::path tool_home() {
  if (const char* home = non_empty_env("VRN_HOME")) return home;
  if (const char* user_home = non_empty_env("HOME"))
    return std::filesystem::path(user_home) / ".vrn";
  throw KivError("can't find the tool home: neither VRN_HOME nor HOME is set");
}

std::filesystem::path psyche_spool_path(const std::filesystem::path& home, std::string_view agent) {
  return home / "kivden" / (std::string(agent) + "-psyche") / "spool.db";
}

std::filesystem::path live_context_path(const std::filesystem::path& home, std::string_view agent) {
  return home / "psyches" / "tracked" / "agents" / std::string(agent) / "live_context.md";
}

std::filesystem::path drop_dir() {
  std::error_code error;
  // The error_code overload lets a failure surface as a KivError; a filesystem_error would be
  // reported by main as unexpected.
  auto cwd = std::filesystem::current_path(error);
  if (error) throw KivError("can't find the working directory: " + error.message());
  return cwd / ".claude";
}
