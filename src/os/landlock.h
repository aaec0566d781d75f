#pragma once

// Landlock's rights and records, for the two places that wall a process in:
// the spool reader, and the child that becomes a confined tool. The latter
// runs where it may call nothing but the kernel, so all of this but
// kernel_abi(), which it never calls, is constexpr data and layout, with no
// call into a library. The kernel's own
// header on the build machine may predate the rights used here (Debian 12
// ships the 6.1 one), hence the numbers.

#include <cstddef>
#include <cstdint>

namespace os::landlock {

// landlock_create_ruleset's flag that asks for the ABI version.
inline constexpr unsigned create_ruleset_version = 1u << 0;
// landlock_add_rule's rule type for a path and what lies beneath it.
inline constexpr int rule_path_beneath = 1;

inline constexpr std::uint64_t execute = 1ULL << 0;
inline constexpr std::uint64_t write_file = 1ULL << 1;
inline constexpr std::uint64_t read_file = 1ULL << 2;
inline constexpr std::uint64_t read_dir = 1ULL << 3;
inline constexpr std::uint64_t remove_dir = 1ULL << 4;
inline constexpr std::uint64_t remove_file = 1ULL << 5;
inline constexpr std::uint64_t make_char = 1ULL << 6;
inline constexpr std::uint64_t make_dir = 1ULL << 7;
inline constexpr std::uint64_t make_reg = 1ULL << 8;
inline constexpr std::uint64_t make_sock = 1ULL << 9;
inline constexpr std::uint64_t make_fifo = 1ULL << 10;
inline constexpr std::uint64_t make_block = 1ULL << 11;
inline constexpr std::uint64_t make_sym = 1ULL << 12;
inline constexpr std::uint64_t refer = 1ULL << 13;     // ABI 2
inline constexpr std::uint64_t truncate = 1ULL << 14;  // ABI 3
inline constexpr std::uint64_t ioctl_dev = 1ULL << 15; // ABI 5

// What a domain may not reach outside itself (ABI 6).
inline constexpr std::uint64_t scope_abstract_unix_socket = 1ULL << 0;
inline constexpr std::uint64_t scope_signal = 1ULL << 1;

/// Every file system right that ABI `abi` knows.
constexpr std::uint64_t known_rights(long abi) noexcept {
  if (abi < 1) return 0;
  std::uint64_t rights = (1ULL << 13) - 1;
  if (abi >= 2) rights |= refer;
  if (abi >= 3) rights |= truncate;
  if (abi >= 5) rights |= ioctl_dev;
  return rights;
}

/// The rights that change the file system or reach a device, of those ABI
/// `abi` knows: handled, and so denied wherever no rule grants them, they
/// leave reading and running programs free everywhere.
constexpr std::uint64_t changing_rights(long abi) noexcept {
  return known_rights(abi) & ~(execute | read_file | read_dir);
}

/// Of `rights`, those a rule on a file (not a directory) may grant.
constexpr std::uint64_t file_rights(std::uint64_t rights) noexcept {
  return rights & (execute | write_file | read_file | truncate | ioctl_dev);
}

/// The scopes that ABI `abi` knows.
constexpr std::uint64_t known_scopes(long abi) noexcept {
  return abi >= 6 ? scope_abstract_unix_socket | scope_signal : 0;
}

struct RulesetAttr {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;  // ABI 4
  std::uint64_t scoped = 0;              // ABI 6
};

/// How much of RulesetAttr ABI `abi` reads: an older kernel refuses a
/// larger record whose tail is not zero, and a record with the tail it
/// doesn't know.
constexpr std::size_t ruleset_attr_size(long abi) noexcept {
  if (abi >= 6) return sizeof(RulesetAttr);
  if (abi >= 4) return 2 * sizeof(std::uint64_t);
  return sizeof(std::uint64_t);
}

struct __attribute__((packed)) PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
};

/// The Landlock ABI the kernel offers this process (1 and up), or -errno:
/// ENOSYS where it is not built in or an emulator (valgrind) does not know
/// the call, EOPNOTSUPP where it was turned off at boot.
long kernel_abi() noexcept;

}  // namespace os::landlock
