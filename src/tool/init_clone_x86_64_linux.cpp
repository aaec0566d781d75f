// The init cloned with CLONE_VM: it shares the suite's memory, and runs on
// stacks of ours. It must then touch nothing of the suite's that the
// cloning thread goes on using: not even errno, so its system calls are
// made here by hand, and glibc's clone (which ThreadSanitizer takes for the
// start of a thread of its own) is never called.

#include <linux/sched.h>
#include <signal.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>

#include "tool/init_clone.h"

/// clone3 with a stack of the caller's: in the child, calls `entry(arg)` on
/// that stack and then exits; in the caller, returns the child's pid, or
/// -errno (errno itself is left alone).
extern "C" long kiv_clone3_on_stack(clone_args* args, unsigned long size, void (*entry)(void*),
                                    void* arg) noexcept;
/// The same with clone, for where clone3 is refused: `stack` is the top of
/// the child's stack (16-byte aligned); with CLONE_PIDFD in `flags`, the
/// pidfd lands in `*pidfd`.
extern "C" long kiv_clone_on_stack(unsigned long flags, void* stack, void (*entry)(void*), void* arg,
                                   int* pidfd) noexcept;

namespace tool::confined {
namespace {

constexpr std::size_t guard_size = 4096;
constexpr std::size_t stack_size = 64 * 1024;

/// Clones on the stack at `stack` (its lowest address) of `size` bytes,
/// calling `entry(arg)` there; with clone where clone3 is refused, having
/// set `*cleared_by_hand` first (where given): the child reads it at once.
/// Returns the child's pid or -errno.
KIV_INIT_CODE long clone_on_stack(std::uint64_t flags, void* stack, std::size_t size, void (*entry)(void*),
                                  void* arg, int* pidfd, bool* cleared_by_hand) noexcept {
  clone_args args{};
  args.flags = flags;
  args.pidfd = reinterpret_cast<std::uint64_t>(pidfd);
  args.exit_signal = SIGCHLD;
  args.stack = reinterpret_cast<std::uint64_t>(stack);
  args.stack_size = size;
  const long pid = kiv_clone3_on_stack(&args, sizeof args, entry, arg);
  if (pid != -ENOSYS) return pid;
  // Some container profiles refuse clone3 alone; clone takes the same
  // flags, and returns the pidfd where clone3 takes the parent's tid, but
  // can't clear the signal handlers.
  if (cleared_by_hand != nullptr) *cleared_by_hand = true;
  void* top = static_cast<char*>(stack) + size;
  return kiv_clone_on_stack((flags & ~std::uint64_t{CLONE_CLEAR_SIGHAND}) | SIGCHLD, top, entry, arg, pidfd);
}

}  // namespace

KIV_INIT_CODE long init_syscall(long number, long a0, long a1, long a2, long a3, long a4, long a5) noexcept {
  register long r10 __asm__("r10") = a3;
  register long r8 __asm__("r8") = a4;
  register long r9 __asm__("r9") = a5;
  long result;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a0), "S"(a1), "d"(a2), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return result;
}

KIV_INIT_CODE long vfork_program(const InitPlan& plan, void (*entry)(void*), void* arg) noexcept {
  return clone_on_stack(CLONE_VM | CLONE_VFORK, plan.program_stack, plan.program_stack_size, entry, arg,
                        nullptr, nullptr);
}

bool init_shares_memory() noexcept { return true; }

// Nothing to do: whether a process may be traced or dumped belongs to its
// memory, and this memory is the suite's, which must stay dumpable. The
// program is kept from the init by the capabilities that the init holds and
// the program lacks, and by Landlock.
KIV_INIT_CODE void guard_init_memory() noexcept {}

InitStacks::~InitStacks() {
  if (mapping != nullptr) ::munmap(mapping, mapping_size);
}

int map_init_stacks(InitStacks& stacks, InitPlan& plan) {
  const std::size_t size = 2 * (guard_size + stack_size);
  void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return errno;
  stacks.mapping = mapping;
  stacks.mapping_size = size;
  char* base = static_cast<char*>(mapping);
  if (::mprotect(base, guard_size, PROT_NONE) != 0 ||
      ::mprotect(base + guard_size + stack_size, guard_size, PROT_NONE) != 0) {
    return errno;
  }
  stacks.init_stack = base + guard_size;
  stacks.init_stack_size = stack_size;
  plan.program_stack = base + 2 * guard_size + stack_size;
  plan.program_stack_size = stack_size;
  return 0;
}

long clone_init_process(std::uint64_t flags, InitPlan& plan, const InitStacks& stacks, int& pidfd) noexcept {
  return clone_on_stack(flags | CLONE_VM, stacks.init_stack, stacks.init_stack_size, init_entry, &plan, &pidfd,
                        &plan.reset_signal_actions);
}

}  // namespace tool::confined

// The child starts on the new stack with nothing to return to: it calls
// the entry at once, then exits. r8 and r9 survive the system call.
__asm__(
    ".text\n"
    ".globl kiv_clone3_on_stack\n"
    ".type kiv_clone3_on_stack, @function\n"
    "kiv_clone3_on_stack:\n"
    "  mov %rdx, %r8\n"
    "  mov %rcx, %r9\n"
    "  mov $435, %eax\n"  // clone3
    "  syscall\n"
    "  test %rax, %rax\n"
    "  jz 1f\n"
    "  ret\n"
    "1:\n"
    "  xor %ebp, %ebp\n"
    "  mov %r9, %rdi\n"
    "  call *%r8\n"
    "  mov $60, %eax\n"  // exit: this process only
    "  xor %edi, %edi\n"
    "  syscall\n"
    "  hlt\n"
    ".size kiv_clone3_on_stack, .-kiv_clone3_on_stack\n"
    // The same with clone, whose child starts on `stack` (its top) with
    // every other register as the caller had it: the entry and its argument
    // ride in two callee-saved registers, restored on the caller's way out.
    ".globl kiv_clone_on_stack\n"
    ".type kiv_clone_on_stack, @function\n"
    "kiv_clone_on_stack:\n"
    "  push %r12\n"
    "  push %r13\n"
    "  mov %rdx, %r12\n"
    "  mov %rcx, %r13\n"
    "  mov %r8, %rdx\n"  // the parent's tid: where CLONE_PIDFD puts the pidfd
    "  xor %r10d, %r10d\n"
    "  xor %r8d, %r8d\n"
    "  mov $56, %eax\n"  // clone
    "  syscall\n"
    "  test %rax, %rax\n"
    "  jz 1f\n"
    "  pop %r13\n"
    "  pop %r12\n"
    "  ret\n"
    "1:\n"
    "  xor %ebp, %ebp\n"
    "  mov %r13, %rdi\n"
    "  call *%r12\n"
    "  mov $60, %eax\n"  // exit: this process only
    "  xor %edi, %edi\n"
    "  syscall\n"
    "  hlt\n"
    ".size kiv_clone_on_stack, .-kiv_clone_on_stack\n");
