#pragma once

#include <filesystem>
#include <string_view>

/// The tool home: $VRN_HOME, else $HOME/.vrn (an empty variable counts as
/// unset). Throws KivError when neither is set.
std::filesystem::path tool_home();

/// The spool of `agent`'s psyche companion: <home>/kivden/<agent>-psyche/spool.db.
std::filesystem::path psyche_spool_path(const std::filesystem::path& home, std::string_view agent);

/// <home>/psyches/tracked/agents/<agent>/live_context.md.
std::filesystem::path live_context_path(const std::filesystem::path& home, std::string_view agent);

/// Where drops are read from: .claude in the working directory, as an
/// absolute path so that every message names the file unambiguously.
std::filesystem::path drop_dir();
