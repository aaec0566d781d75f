#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "unique_fd.h"

enum class DropKind { commune, signoff };

/// Every kind, in the order kiv handles them: commune before signoff.
inline constexpr std::array<DropKind, 2> kDropKinds{DropKind::commune, DropKind::signoff};

/// "commune" or "signoff", as in file names and event markers.
std::string_view kind_word(DropKind kind);
/// "Commune" or "Signoff", as in section headers.
std::string_view kind_title(DropKind kind);

/// One drop, read whole.
struct Drop {
  DropKind kind;
  std::filesystem::path path;                     // the drop file's name, for messages
  std::string body;                               // valid UTF-8, exactly the file's bytes
  std::chrono::system_clock::time_point written;  // the file's modification time
};

/// How long a command waits for another kiv process to finish with a drop
/// directory before it gives up.
inline constexpr std::chrono::seconds kDropDirLockWait{10};

class ClaimedDrop;

/// A drop directory (the .claude of the working directory), held under an
/// exclusive lock for this object's lifetime. Every kiv command takes drops
/// only under this lock, so of two processes racing for one drop exactly one
/// gets it. Don't hold it while sleeping.
class DropBox {
 public:
  /// Opens and locks `dir`. nullopt when it doesn't exist: then nothing is
  /// pending. Throws KivError when it can't be opened, or stays locked by
  /// another process for longer than `wait`.
  static std::optional<DropBox> open_locked(const std::filesystem::path& dir,
                                            std::chrono::milliseconds wait = kDropDirLockWait);

  /// Takes `agent`'s next drop of `kind` and reads it; nullopt when none is
  /// pending. A drop that a run which died half-way left claimed comes before
  /// the drop file. Throws KivError, the drop put back, when the drop can't be
  /// read, isn't a regular file or isn't UTF-8.
  std::optional<ClaimedDrop> take(std::string_view agent, DropKind kind);

 private:
  DropBox(std::filesystem::path dir, UniqueFd fd) : dir_(std::move(dir)), fd_(std::move(fd)) {}

  std::filesystem::path dir_;
  UniqueFd fd_;
};

/// A drop moved out of its name while it is handled, so that an agent writing
/// its next drop creates a new file instead of overwriting this one. It must
/// not outlive the DropBox it came from. Unless delivered, it is put back
/// under its name when destroyed.
class ClaimedDrop {
 public:
  ClaimedDrop(ClaimedDrop&& other) noexcept;
  ClaimedDrop& operator=(ClaimedDrop&&) = delete;
  ClaimedDrop(const ClaimedDrop&) = delete;
  ClaimedDrop& operator=(const ClaimedDrop&) = delete;
  ~ClaimedDrop();

  const Drop& drop() const { return drop_; }

  /// Runs `store`, which must store what the drop carries durably, and only
  /// then deletes the drop. When `store` throws KivError the drop is put back
  /// and the error is rethrown, extended by where the drop now lies.
  void deliver(const std::function<void(const Drop&)>& store);

 private:
  friend class DropBox;
  ClaimedDrop(int dir_fd, std::filesystem::path dir, std::string name, Drop drop);

  /// Moves the drop back to its name; returns the note on where it now lies.
  std::string put_back();
  std::string claim_name() const { return name_ + ".claimed"; }

  int dir_fd_;
  std::filesystem::path dir_;
  std::string name_;  // "<agent>-<kind>.md"
  Drop drop_;
  bool held_ = true;  // false once deleted, put back or moved from
};
