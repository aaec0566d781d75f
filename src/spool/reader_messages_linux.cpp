/*
 * Passes one message per call, its descriptors riding along as a single SCM_RIGHTS control
 * message, through stack buffers that both directions size by request_fds.
 */
#include "spool/reader_messages.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace spool::messages {

int send_with_fds(int socket, const void* bytes, std::size_t size, const int* fds, std::size_t fd_count) {
  iovec data{const_cast<void*>(bytes), size};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * request_fds)] = {};
  // With no descriptors no control data is attached, so `fds` may be null, as when a wait status
  // is sent.
  if (fd_count > 0) {
    message.msg_control = control;
    // Set before CMSG_FIRSTHDR, which yields null when the length can't hold a header. The space
    // counts trailing padding and cmsg_len doesn't: for three descriptors on 64-bit Linux, 32
    // against 28.
    message.msg_controllen = CMSG_SPACE(sizeof(int) * fd_count);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * fd_count);
    std::memcpy(CMSG_DATA(header), fds, sizeof(int) * fd_count);
  }
  ssize_t sent;
  while ((sent = ::sendmsg(socket, &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return sent < 0 ? errno : 0;
}

ssize_t receive_with_fds(int socket, void* bytes, std::size_t size, std::vector<os::UniqueFd>& fds) {
  // Closes whatever an earlier call left in the vector.
  fds.clear();
  iovec data{bytes, size};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * request_fds)];
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t received;
  while ((received = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (received < 0) return -1;
  // Taken first, so that none is left open whatever else is wrong.
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    // The header's own length comes off first: (28 - 16) / 4 gives 3.
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
      fds.emplace_back(fd);
    }
  }
  // The descriptors that did arrive stay in `fds`, owned by the caller, despite the -1.
  if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
    errno = EMSGSIZE;
    return -1;
  }
  return received;
}

}  // namespace spool::messages
