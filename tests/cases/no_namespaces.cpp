// Runs a program under a seccomp filter like a container runtime's default,
// which refuses new namespaces: `no_namespaces <program> [args...]`.
#include <unistd.h>

#include <cstdio>

#include "no_namespaces.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: no_namespaces <program> [args...]\n");
    return 2;
  }
  if (!test_support::refuse_namespaces()) {
    std::perror("no_namespaces: installing the seccomp filter");
    return 125;
  }
  ::execv(argv[1], argv + 1);
  std::perror("no_namespaces: exec");
  return 127;
}
