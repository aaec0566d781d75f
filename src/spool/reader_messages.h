#pragma once

// What the suite, the reader server and its readers say to each other over
// their unix sockets. Every end is this one program, so the messages are
// plain structures, of 64-bit fields so that they have no padding to leave
// unset.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "os/unique_fd.h"

namespace spool::messages {

/// The hidden argument that makes this program a reader server. Defined
/// beside the constructor that answers to it, so that whatever can start a
/// server links that constructor too.
extern const char* const server_argument;

/// Becomes the reader server: serves the process `parent` on the socket
/// `control` until that process is gone, then ends this one. For a process
/// with one thread: a fresh run of the program (its constructor calls
/// this), or a fork of the suite before its first thread. With
/// `die_with_parent`, the kernel ends it with the thread that made it,
/// which must last as long as its process.
[[noreturn]] void serve_readers(pid_t parent, int control, bool die_with_parent);

/// A read, from the suite to the server and from the server to a reader.
struct Request {
  std::uint64_t temp_limit;
  std::uint64_t kept_limit;
  std::uint64_t name_length;  // the spool's name follows
  std::uint64_t settled;      // ReaderTask::settled, 0 or 1
};
/// The spool's name is one entry of a directory.
inline constexpr std::size_t longest_name = 4096;

/// The descriptors that come with a request to the server, in this order.
/// The server hands all but the line on to the reader.
enum RequestFd { line_fd, frames_fd, spool_dir_fd, temp_dir_fd, request_fds };

/// The server's first answer on a line, with the reader's pidfd where
/// there is one. Its second, once it has reaped the reader, is the wait
/// status, an int.
struct Started {
  std::int64_t error;   // errno when no reader could be had; 0 when one runs
  std::int64_t handed;  // when the reader was handed its read (monotonic_ns)
};

/// Sends one message with `fd_count` (at most request_fds) descriptors
/// attached. The errno, or 0; never SIGPIPE.
int send_with_fds(int socket, const void* bytes, std::size_t size, const int* fds, std::size_t fd_count);

/// Receives one message into `bytes`, and the descriptors that came with it
/// (close-on-exec). Its size, 0 at the end, -1 with errno on an error; a
/// message cut short (longer than `bytes`, or with more descriptors than
/// request_fds) is an error (EMSGSIZE).
ssize_t receive_with_fds(int socket, void* bytes, std::size_t size, std::vector<os::UniqueFd>& fds);

}  // namespace spool::messages
