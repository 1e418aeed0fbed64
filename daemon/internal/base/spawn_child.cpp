#include "base/spawn_child.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/command.h"

#if defined(__SANITIZE_THREAD__)
#define TV_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TV_THREAD_SANITIZER 1
#endif
#endif
#ifndef TV_THREAD_SANITIZER
#define TV_THREAD_SANITIZER 0
#endif

namespace tv::base {

namespace spawn_child {
namespace {

std::mutex g_nofile_mu;
std::optional<rlimit> g_original_nofile;  // guarded by g_nofile_mu

// The kernel's own sigaction layout, for the raw system call.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};

struct Shared {
  const Plan* plan;
  int err;  // set by the child when it fails before exec
};

// ChildMain runs in the cloned child, which shares the parent's memory (and
// the waiting thread's errno) until exec: raw system calls only, no
// allocation, no lock, no call into a library or a sanitizer runtime.
__attribute__((no_sanitize("address", "thread", "undefined"))) int ChildMain(void* arg) {
  auto* shared = static_cast<Shared*>(arg);
  const Plan& plan = *shared->plan;
  // Every signal back to its default before anything is unblocked, so no
  // handler of the parent ever runs on this shared memory.
  KernelSigaction dfl{};
  dfl.handler = SIG_DFL;
  for (int sig = 1; sig < 65; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(uint64_t));
  }
  uint64_t none = 0;
  if (plan.new_session) {
    if (syscall(SYS_setsid) < 0) goto fail;
  } else if (plan.new_process_group) {
    if (syscall(SYS_setpgid, 0, 0) < 0) goto fail;
  }
  for (size_t i = 0; i < plan.action_count; ++i) {
    const Action& a = plan.actions[i];
    if (a.kind == Action::Kind::kOpen) {
      long fd = syscall(SYS_openat, AT_FDCWD, a.path, a.flags, a.mode);
      if (fd < 0) goto fail;
      if (fd != a.target) {
        if (syscall(SYS_dup3, fd, a.target, 0) < 0) goto fail;
        syscall(SYS_close, fd);
      }
    } else if (a.fd == a.target) {
      // As posix_spawn's dup2 onto itself: the descriptor crosses exec.
      if (syscall(SYS_fcntl, a.fd, F_SETFD, 0) < 0) goto fail;
    } else if (syscall(SYS_dup3, a.fd, a.target, 0) < 0) {
      goto fail;
    }
  }
  if (plan.keep_fd < 0) {
    if (syscall(SYS_close_range, 3, ~0U, 0) < 0) goto fail;
  } else {
    // Close-on-exec, it goes once the exec has opened the file it names.
    const unsigned keep = static_cast<unsigned>(plan.keep_fd);
    if (keep > 3 && syscall(SYS_close_range, 3, keep - 1, 0) < 0) goto fail;
    if (syscall(SYS_close_range, keep + 1, ~0U, 0) < 0) goto fail;
  }
  if (plan.dir != nullptr && syscall(SYS_chdir, plan.dir) < 0) goto fail;
  if (syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &plan.nofile, nullptr) < 0) goto fail;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  syscall(SYS_execve, plan.path, plan.argv, plan.envp);
fail:
  shared->err = errno;
  syscall(SYS_exit_group, 127);
  return 127;
}

constexpr size_t kStackSize = 64 * 1024;
constexpr size_t kKeptStacks = 16;

// Stacks keeps the children's stacks for the next spawns: unmapping one
// makes every processor that runs one of our threads drop its address
// translations, which a burst of launches pays again and again.
class Stacks {
 public:
  void* Take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        void* stack = free_.back();
        free_.pop_back();
        return stack;
      }
    }
    void* stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    return stack == MAP_FAILED ? nullptr : stack;
  }
  void Give(void* stack) {
    {
      std::lock_guard lock(mu_);
      if (free_.size() < kKeptStacks) {
        free_.push_back(stack);
        return;
      }
    }
    ::munmap(stack, kStackSize);
  }

 private:
  std::mutex mu_;
  std::vector<void*> free_;  // guarded by mu_
};

Stacks& ChildStacks() {
  static Stacks* const stacks = new Stacks();  // used until the process ends
  return *stacks;
}

}  // namespace

int Spawn(pid_t* pid_out, const Plan& plan) {
  void* stack = ChildStacks().Take();
  if (stack == nullptr) return errno;
  Shared shared{&plan, 0};
  // Blocked here, no signal handler can run in the child before it has reset
  // them all; the child's mask is cleared just before exec.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  // CLONE_VFORK: the parent resumes once the child has exec'd or exited.
  pid_t pid = ::clone(ChildMain, static_cast<char*>(stack) + kStackSize,
                      CLONE_VM | CLONE_VFORK | SIGCHLD, &shared);
  int clone_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // CLONE_VFORK: the child has exec'd or exited, the stack is free again.
  ChildStacks().Give(stack);
  if (pid < 0) return clone_errno;
  if (shared.err != 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return shared.err;
  }
  *pid_out = pid;
  return 0;
}

std::optional<rlimit> OriginalNofile() {
#if TV_THREAD_SANITIZER
  // ThreadSanitizer takes a clone that shares memory for a fork and then
  // refuses new threads: its builds keep posix_spawn (and the raised limit).
  return std::nullopt;
#else
  std::lock_guard lock(g_nofile_mu);
  return g_original_nofile;
#endif
}

}  // namespace spawn_child

Error RaiseOpenFileLimit() {
  rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return Errorf("reading the open file limit: %w", ErrnoError(errno));
  }
  if (lim.rlim_cur >= lim.rlim_max) return {};
  rlimit raised = lim;
  raised.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    return Errorf("raising the open file limit: %w", ErrnoError(errno));
  }
  std::lock_guard lock(spawn_child::g_nofile_mu);
  // Raised twice, the children still get the first original.
  if (!spawn_child::g_original_nofile) spawn_child::g_original_nofile = lim;
  return {};
}

}  // namespace tv::base
