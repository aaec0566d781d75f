#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tool {

/// `bytes` decoded as UTF-8, each maximal ill-formed subsequence replaced by
/// one U+FFFD. Valid input comes back unchanged.
std::string lossy_text(std::string_view bytes);

/// The same, taking the bytes: valid input is handed back without a copy,
/// which matters for output of hundreds of megabytes.
std::string lossy_text(std::string&& bytes);

/// Texts longer than this are cut in the middle where a message embeds them.
inline constexpr std::size_t message_text_limit = std::size_t{1} << 20;

/// `text` as a failure message embeds it: unchanged up to `limit` bytes;
/// longer, its head and its tail (about half of `limit` each, cut between
/// characters) around a marker that says how many bytes were left out, so
/// that a report stays readable after a flood.
std::string clipped(std::string_view text, std::size_t limit = message_text_limit);

/// The word that stands for an absent exit code.
inline constexpr std::string_view absent_code_word = "none";

/// The optional-code form: the code in decimal, or absent_code_word.
std::string code_text(std::optional<std::int32_t> code);

/// The escaped form: `text` in double quotes, with \" \\ \0 \t \r \n for
/// those characters, \u{hex} (lower case) for any other control or
/// non-printable character, and every printable character unchanged.
/// Ill-formed UTF-8 shows as U+FFFD.
std::string escaped(std::string_view text);

/// "[" + the escaped items joined by ", " + "]"; "[]" when empty.
std::string escaped_list(std::span<const std::string> items);
std::string escaped_list(std::span<const std::filesystem::path> paths);

}  // namespace tool
