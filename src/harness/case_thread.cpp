#include "harness/case_thread.h"

#include <pthread.h>

#include <string>

namespace harness {

struct CaseThread::Handle {
  pthread_t thread;
};

namespace {

// Set rather than inherited from the process's stack limit (ulimit -s), so
// a deep case behaves the same on every machine.
constexpr std::size_t kStackBytes = 2 * 1024 * 1024;
// The kernel keeps at most 15 bytes of a thread's name.
constexpr std::size_t kNameBytes = 15;

struct Job {
  std::string name;
  std::function<void()> work;
};

void* thread_main(void* argument) {
  const std::unique_ptr<Job> job(static_cast<Job*>(argument));
  ::pthread_setname_np(::pthread_self(), job->name.c_str());
  job->work();
  return nullptr;
}

/// Thread attributes with the case's stack size, destroyed when released.
class CaseThreadAttributes {
 public:
  CaseThreadAttributes() : init_error_(::pthread_attr_init(&attributes_)) {
    error_ =
        init_error_ != 0 ? init_error_ : ::pthread_attr_setstacksize(&attributes_, kStackBytes);
  }
  ~CaseThreadAttributes() {
    if (init_error_ == 0) ::pthread_attr_destroy(&attributes_);
  }
  CaseThreadAttributes(const CaseThreadAttributes&) = delete;
  CaseThreadAttributes& operator=(const CaseThreadAttributes&) = delete;

  int error() const { return error_; }
  const pthread_attr_t* get() const { return &attributes_; }

 private:
  pthread_attr_t attributes_;
  int init_error_;
  int error_;
};

}  // namespace

std::variant<CaseThread, int> CaseThread::start(std::string_view name, std::function<void()> work) {
  const CaseThreadAttributes attributes;
  if (attributes.error() != 0) return attributes.error();
  auto job = std::make_unique<Job>(Job{std::string(name.substr(0, kNameBytes)), std::move(work)});
  auto handle = std::make_unique<Handle>();
  if (const int error = ::pthread_create(&handle->thread, attributes.get(), thread_main, job.get());
      error != 0) {
    return error;
  }
  job.release();  // now owned by the thread
  return CaseThread(std::move(handle));
}

CaseThread::CaseThread(std::unique_ptr<Handle> handle) noexcept : handle_(std::move(handle)) {}

CaseThread::CaseThread(CaseThread&& other) noexcept = default;

CaseThread& CaseThread::operator=(CaseThread&& other) noexcept {
  if (this != &other) {
    join();
    handle_ = std::move(other.handle_);
  }
  return *this;
}

CaseThread::~CaseThread() {
  join();
}

void CaseThread::join() noexcept {
  if (!handle_) return;
  ::pthread_join(handle_->thread, nullptr);
  handle_.reset();
}

}  // namespace harness
