#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace tool {

/// Bytes read from a stream, kept in chunks so that capture never copies
/// what it already holds. Chunks grow from 64 KiB to 4 MiB and are mapped
/// straight from the kernel, so take_all() can return each one to the
/// system the moment it has been copied: peak memory stays near the
/// captured size instead of twice it. Move-only.
class CapturedBytes {
 public:
  CapturedBytes() = default;
  CapturedBytes(CapturedBytes&& other) noexcept;
  CapturedBytes& operator=(CapturedBytes&& other) noexcept;
  CapturedBytes(const CapturedBytes&) = delete;
  CapturedBytes& operator=(const CapturedBytes&) = delete;
  ~CapturedBytes();

  /// Free space to read into; empty when no memory could be had.
  std::span<char> space() noexcept;
  /// Marks `count` bytes of the last space() as filled.
  void commit(std::size_t count) noexcept;
  std::size_t size() const noexcept { return size_; }
  /// Every byte in order, in one exactly sized string; leaves this empty.
  /// Throws std::bad_alloc when the string cannot be had.
  std::string take_all();

 private:
  struct Chunk {
    char* data;
    std::size_t capacity;
    std::size_t used;
  };
  void release_all() noexcept;

  std::vector<Chunk> chunks_;
  std::size_t size_ = 0;
};

}  // namespace tool
