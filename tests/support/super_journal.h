#pragma once

// The end of a rollback journal of a transaction over several databases:
// it names the super-journal that SQLite opens, and deletes, when it rolls
// the journal back.

#include <cstdint>
#include <string>

namespace super_journal {

inline void put_big_endian(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

/// What to append to a hot journal so that it names `super`.
inline std::string trailer_naming(const std::string& super) {
  std::string trailer;
  put_big_endian(trailer, 0x40000000 / 4096 + 1);  // the page number SQLite puts first
  trailer += super;
  put_big_endian(trailer, static_cast<std::uint32_t>(super.size()));
  std::uint32_t sum = 0;
  for (char c : super) sum += static_cast<std::uint32_t>(static_cast<signed char>(c));
  put_big_endian(trailer, sum);
  trailer += std::string("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8);  // the journal's magic
  return trailer;
}

}  // namespace super_journal
