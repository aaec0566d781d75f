// bench_flood BYTES: writes BYTES to stdout and BYTES to stderr at once,
// from two threads, then exits 0: output for a capture to keep.
//
// Started with any other arguments it stands in for kiv, for a suite built
// against it: it writes $BENCH_FLOOD_BYTES to each stream and exits 1, or,
// with "forever" there, writes until it is killed.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <thread>
#include <vector>

namespace {

bool write_bytes(int fd, const std::vector<char>& block, long long total) {
  while (total > 0) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<long long>(total, static_cast<long long>(block.size())));
    const ssize_t n = ::write(fd, block.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    total -= n;
  }
  return true;
}

int flood(long long bytes) {
  // Touched once here, so the writer's own page faults stay out of the
  // measured rate.
  const std::vector<char> block(1 << 20, 'x');
  bool err_ok = true;
  std::thread err_writer([&] { err_ok = write_bytes(STDERR_FILENO, block, bytes); });
  const bool out_ok = write_bytes(STDOUT_FILENO, block, bytes);
  err_writer.join();
  return out_ok && err_ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::isdigit(static_cast<unsigned char>(argv[1][0]))) {
    return flood(std::atoll(argv[1]));
  }
  const char* bytes = std::getenv("BENCH_FLOOD_BYTES");
  if (bytes == nullptr) {
    std::fprintf(stderr, "usage: bench_flood BYTES, or as kiv with BENCH_FLOOD_BYTES set\n");
    return 2;
  }
  if (std::string_view(bytes) == "forever") flood(std::numeric_limits<long long>::max());
  flood(std::atoll(bytes));
  return 1;
}
