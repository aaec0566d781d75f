#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <variant>

namespace harness {

/// Owns the thread that runs one case, and joins it when released. Move-only;
/// the destructor never throws. Whatever the thread's work refers to must
/// outlive its owner.
class CaseThread {
 public:
  /// Starts `work` on a new thread named after the case (the first 15 bytes
  /// of `name`: the kernel keeps no more), with a 2 MiB stack. Returns the
  /// thread, or the error number of the failed creation (EAGAIN when the
  /// process is out of threads for now).
  static std::variant<CaseThread, int> start(std::string_view name, std::function<void()> work);

  CaseThread(CaseThread&& other) noexcept;
  /// Joins the thread this one owned before taking over `other`'s.
  CaseThread& operator=(CaseThread&& other) noexcept;
  CaseThread(const CaseThread&) = delete;
  CaseThread& operator=(const CaseThread&) = delete;
  ~CaseThread();

 private:
  struct Handle;
  explicit CaseThread(std::unique_ptr<Handle> handle) noexcept;
  void join() noexcept;

  std::unique_ptr<Handle> handle_;
};

}  // namespace harness
