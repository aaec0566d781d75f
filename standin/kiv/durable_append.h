#pragma once

#include <filesystem>
#include <string_view>

/// Appends `text` to `file`, creating the file and its missing directories.
/// Returns only once the text, and the entries of anything it created, are
/// flushed to disk. Throws KivError naming the path that failed.
void append_durably(const std::filesystem::path& file, std::string_view text);
