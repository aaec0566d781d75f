#include "tool/spare_inits.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tool::confined {
namespace {

/// The thread, and what it is asked for. It is never joined and its state
/// never destroyed: runs may end, and let go of their namespaces, during
/// the exit handlers; and its end is what ends a spare with the suite.
class Keeper {
 public:
  Keeper() : thread_([this] { run(); }) { thread_.detach(); }

  std::optional<Spare> take() {
    std::lock_guard lock(mutex_);
    std::optional<Spare> spare = std::move(spare_);
    spare_.reset();
    wanted_ = true;
    wake_.notify_one();
    return spare;
  }

  void let_go(os::UniqueFd& room) {
    std::lock_guard lock(mutex_);
    rooms_.push_back(std::move(room));
    wake_.notify_one();
  }

 private:
  void run() noexcept {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !rooms_.empty() || (wanted_ && !spare_); });
      std::vector<os::UniqueFd> rooms = std::move(rooms_);
      rooms_.clear();
      const bool make = wanted_ && !spare_;
      // Asked again by the next take: where the clone fails, it is not
      // retried in a loop.
      wanted_ = false;
      lock.unlock();
      rooms.clear();
      std::optional<Spare> made;
      if (make) {
        try {
          made = make_spare();
        } catch (const std::exception&) {
          // Out of memory: no spare, and the next run clones its own.
        }
      }
      lock.lock();
      if (made) spare_ = std::move(made);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<Spare> spare_;
  bool wanted_ = false;
  std::vector<os::UniqueFd> rooms_;
  std::thread thread_;
};

/// The keeper, started by the first run that asks for it; null where its
/// thread could not be started.
Keeper* keeper() noexcept {
  static Keeper* const instance = []() -> Keeper* {
    try {
      return new Keeper;
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return instance;
}

}  // namespace

std::optional<Spare> take_spare() {
  if (!init_shares_memory()) return std::nullopt;
  Keeper* const k = keeper();
  if (k == nullptr) return std::nullopt;
  return k->take();
}

void let_go_of_room(os::UniqueFd room) noexcept {
  if (!room) return;
  if (Keeper* const k = keeper()) {
    try {
      k->let_go(room);
    } catch (const std::exception&) {
      // No room for it in the queue: closed here after all.
    }
  }
}

}  // namespace tool::confined
