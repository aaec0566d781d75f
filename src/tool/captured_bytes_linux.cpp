#include "tool/captured_bytes.h"

#include <sys/mman.h>

#include <algorithm>
#include <utility>

namespace tool {
namespace {

constexpr std::size_t first_chunk = 64 * 1024;
constexpr std::size_t largest_chunk = 4 * 1024 * 1024;
constexpr std::size_t huge_page = 2 * 1024 * 1024;

void unmap(char* data, std::size_t capacity) noexcept {
  ::munmap(data, capacity);
}

}  // namespace

CapturedBytes::CapturedBytes(CapturedBytes&& other) noexcept
    : chunks_(std::move(other.chunks_)), size_(std::exchange(other.size_, 0)) {
  other.chunks_.clear();
}

CapturedBytes& CapturedBytes::operator=(CapturedBytes&& other) noexcept {
  if (this != &other) {
    release_all();
    chunks_ = std::move(other.chunks_);
    other.chunks_.clear();
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

CapturedBytes::~CapturedBytes() {
  release_all();
}

void CapturedBytes::release_all() noexcept {
  for (const Chunk& chunk : chunks_) unmap(chunk.data, chunk.capacity);
  chunks_.clear();
  size_ = 0;
}

std::span<char> CapturedBytes::space() noexcept {
  if (!chunks_.empty() && chunks_.back().used < chunks_.back().capacity) {
    Chunk& last = chunks_.back();
    return {last.data + last.used, last.capacity - last.used};
  }
  const std::size_t capacity =
      chunks_.empty() ? first_chunk : std::min(chunks_.back().capacity * 2, largest_chunk);
  // mmap rather than malloc: the allocator would keep freed chunks of a
  // reader thread's arena instead of returning them to the system.
  void* data =
      ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) return {};
  // Chunks this large come only from big outputs, and every one but the
  // last is filled whole: let them fault in as 2 MiB pages instead of 512
  // faults of 4 KiB each, which on a VM cost more than the copy from the
  // pipe. Only a hint; without transparent huge pages nothing changes.
  if (capacity >= huge_page) ::madvise(data, capacity, MADV_HUGEPAGE);
  try {
    chunks_.push_back(Chunk{static_cast<char*>(data), capacity, 0});
  } catch (...) {
    unmap(static_cast<char*>(data), capacity);
    return {};
  }
  return {static_cast<char*>(data), capacity};
}

void CapturedBytes::commit(std::size_t count) noexcept {
  chunks_.back().used += count;
  size_ += count;
}

std::string CapturedBytes::take_all() {
  std::string all;
  all.reserve(size_);
  for (Chunk& chunk : chunks_) {
    all.append(chunk.data, chunk.used);
    unmap(chunk.data, chunk.capacity);
    chunk.data = nullptr;
    chunk.capacity = 0;
  }
  chunks_.clear();
  size_ = 0;
  return all;
}

}  // namespace tool
