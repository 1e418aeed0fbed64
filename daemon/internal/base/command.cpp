#include "base/command.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/filepath.h"
#include "base/spawn_child.h"
#include "base/task.h"

extern char** environ;

namespace tv::base {

namespace {

std::string SignalText(int sig) {
  // strsignal's text with a lower-case first letter: "killed", "terminated".
  std::string text = strsignal(sig);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error ExitStatusError(int status, std::string stderr_text) {
  auto node = std::make_shared<ExitError>();
  if (WIFEXITED(status)) {
    node->exit_code = WEXITSTATUS(status);
    node->message = "exit status " + std::to_string(node->exit_code);
  } else if (WIFSIGNALED(status)) {
    node->signal = WTERMSIG(status);
    node->message = "signal: " + SignalText(node->signal);
    if (WCOREDUMP(status)) node->message += " (core dumped)";
  } else {
    node->message = "exit status unknown";
  }
  node->stderr_text = std::move(stderr_text);
  return Error(std::move(node));
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// RefuseNul: exec ends each string at its first NUL, so the child would run
// with a shorter argument or value than the one asked for.
Error RefuseNul(const Command& cmd) {
  auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  for (size_t i = 0; i < cmd.argv.size(); ++i) {
    if (has_nul(cmd.argv[i])) {
      return Error::Wrap(Sprintf("exec: argument %d contains a NUL byte", i), ErrInvalid);
    }
  }
  if (cmd.env) {
    for (const std::string& entry : *cmd.env) {
      if (!has_nul(entry)) continue;
      std::string key = entry.substr(0, std::min(entry.find('='), entry.find('\0')));
      return Error::Wrap(Sprintf("exec: environment variable %q contains a NUL byte", key),
                         ErrInvalid);
    }
  }
  if (has_nul(cmd.dir)) return Error::Wrap("exec: dir contains a NUL byte", ErrInvalid);
  return {};
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

int ExitCode(const Error& err) {
  if (!err) return 0;
  const ExitError* exit = As<ExitError>(err);
  return exit == nullptr ? -1 : exit->exit_code;
}

Result<std::string> LookPath(std::string_view name) {
  std::string file(name);
  if (file.find('/') != std::string::npos) {
    if (IsExecutableFile(file)) return file;
    struct stat st;
    Error cause = ::stat(file.c_str(), &st) != 0 ? ErrnoError(errno) : ErrnoError(EACCES);
    return Errorf("exec: %q: %w", file, PathError("stat", file, cause));
  }
  // An empty PATH names no folder at all; an empty entry is the current one.
  std::string path = Getenv("PATH");
  for (size_t start = 0; !path.empty() && !file.empty();) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? end : end - start);
    std::string candidate = Join(dir.empty() ? "." : dir, file);
    if (IsExecutableFile(candidate)) {
      // Run from a relative folder it could be another program: the child
      // starts in its own dir, and a checkout can plant a "git" there.
      if (!IsAbs(candidate)) {
        return Error::Wrap(Sprintf("exec: %q: %s", file, ErrDot.message()), ErrDot);
      }
      return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return Error::Wrap(Sprintf("exec: %q: %s", file, ErrNotFound.message()),
                     std::vector<Error>{ErrNotFound, ErrNotExist});
}

Stdio Stdio::File(std::string path, bool append) {
  Stdio s(Kind::kFile);
  s.text_ = std::move(path);
  s.append_ = append;
  return s;
}

Stdio Stdio::Terminal(std::string path) {
  Stdio s(Kind::kTerminal);
  s.text_ = std::move(path);
  return s;
}

Stdio Stdio::Fd(int fd) {
  Stdio s(Kind::kFd);
  s.fd_ = fd;
  return s;
}

Stdio Stdio::Buffer(size_t cap) {
  Stdio s(Kind::kBuffer);
  s.cap_ = cap;
  return s;
}

Stdio Stdio::String(std::string data) {
  Stdio s(Kind::kString);
  s.text_ = std::move(data);
  return s;
}

// Io copies the String and Buffer streams on a thread of its own, so a child
// never blocks on a full pipe whether or not anyone is in Wait yet.
struct Command::Io {
  UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  UniqueFd in;  // write end for String stdin
  std::string in_data;
  size_t in_off = 0;
  UniqueFd out[2];  // read ends for Buffer stdout, stderr
  size_t cap[2] = {0, 0};
  mutable std::mutex mu;
  std::string buf[2];  // guarded by mu
  Event done;
  std::jthread thread;

  void Stop() { ::eventfd_write(wake.get(), 1); }

  void Run() {
    // A child that exits without reading its input must not take us down with
    // SIGPIPE: blocked here, the write just fails with EPIPE.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    for (;;) {
      pollfd fds[4];
      int n = 0;
      fds[n++] = {wake.get(), POLLIN, 0};
      int in_slot = -1, out_slot[2] = {-1, -1};
      if (in) {
        in_slot = n;
        fds[n++] = {in.get(), POLLOUT, 0};
      }
      for (int k = 0; k < 2; ++k) {
        if (out[k]) {
          out_slot[k] = n;
          fds[n++] = {out[k].get(), POLLIN, 0};
        }
      }
      if (n == 1) break;
      if (::poll(fds, n, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0) break;
      if (in_slot >= 0 && fds[in_slot].revents != 0) {
        ssize_t w = ::write(in.get(), in_data.data() + in_off, in_data.size() - in_off);
        if (w > 0) in_off += static_cast<size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || in_off == in_data.size()) in.reset();
      }
      for (int k = 0; k < 2; ++k) {
        if (out_slot[k] < 0 || fds[out_slot[k]].revents == 0) continue;
        char chunk[65536];
        ssize_t r = ::read(out[k].get(), chunk, sizeof chunk);
        if (r > 0) {
          std::lock_guard lock(mu);
          size_t room = cap[k] > buf[k].size() ? cap[k] - buf[k].size() : 0;
          buf[k].append(chunk, std::min(room, static_cast<size_t>(r)));
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          out[k].reset();
        }
      }
    }
    done.Set();
  }
};

Command::Command(std::vector<std::string> argv_in) : argv(std::move(argv_in)) {}

Command::~Command() {
  if (pid_ > 0 && !waited_) {
    (void)Signal(SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
  }
  if (io_) {
    io_->Stop();
    if (io_->thread.joinable()) io_->thread.join();
  }
}

Error Command::Start() {
  if (pid_ > 0) return Error::New("exec: already started");
  if (argv.empty()) return Error::New("exec: no command");
  if (Error err = RefuseNul(*this)) return err;
  std::string path = program.empty() ? argv[0] : program;
  if (program_fd < 0 && path.find('/') == std::string::npos) {
    Result<std::string> found = LookPath(path);
    if (!found.ok()) return found.error();
    path = *found;
  }
  if (!dir.empty()) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return PathError("chdir", dir, ErrnoError(errno));
    if (!S_ISDIR(st.st_mode)) return PathError("chdir", dir, ErrnoError(ENOTDIR));
  }
  // Below 3 the descriptor would be taken by the child's standard streams.
  UniqueFd raised;
  int fd = program_fd;
  if (fd >= 0 && fd < 3) {
    raised.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!raised) return PathError("fork/exec", path, ErrnoError(errno));
    fd = raised.get();
  }
  return Spawn(path, path, fd);
}

Error Command::Spawn(const std::string& path, const std::string& name, int fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  Cleanup destroy_fa([&fa] { posix_spawn_file_actions_destroy(&fa); });
  // Each step goes to posix_spawn and to the cloned child's plan alike.
  std::vector<spawn_child::Action> actions;
  auto add_open = [&](int target, const char* file, int oflags, mode_t mode) {
    posix_spawn_file_actions_addopen(&fa, target, file, oflags, mode);
    actions.push_back({spawn_child::Action::Kind::kOpen, target, -1, file, oflags, mode});
  };
  auto add_dup2 = [&](int fd, int target) {
    posix_spawn_file_actions_adddup2(&fa, fd, target);
    actions.push_back({spawn_child::Action::Kind::kDup2, target, fd, nullptr, 0, 0});
  };
  UniqueFd child_ends[3];
  auto io = std::make_unique<Io>();
  bool need_io = false;
  Stdio* streams[3] = {&stdin_io, &stdout_io, &stderr_io};
  for (int target = 0; target < 3; ++target) {
    const Stdio& s = *streams[target];
    switch (s.kind()) {
      case Stdio::Kind::kInherit:
        break;
      case Stdio::Kind::kNull:
        add_open(target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Kind::kFile: {
        int flags = target == 0 ? O_RDONLY : O_WRONLY | O_CREAT | (s.append_ ? O_APPEND : O_TRUNC);
        add_open(target, s.text_.c_str(), flags, 0600);
        break;
      }
      case Stdio::Kind::kTerminal:
        // Opened in the child after its setsid, without O_NOCTTY.
        add_open(target, s.text_.c_str(), O_RDWR, 0);
        break;
      case Stdio::Kind::kFd:
        add_dup2(s.fd_, target);
        break;
      case Stdio::Kind::kStdout:
        add_dup2(1, target);
        break;
      case Stdio::Kind::kPipe:
      case Stdio::Kind::kBuffer:
      case Stdio::Kind::kString: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return Errorf("exec: pipe: %w", ErrnoError(errno));
        UniqueFd read_end(p[0]), write_end(p[1]);
        UniqueFd& parent = target == 0 ? write_end : read_end;
        child_ends[target] = std::move(target == 0 ? read_end : write_end);
        add_dup2(child_ends[target].get(), target);
        if (s.kind() == Stdio::Kind::kPipe) {
          parent_fds_[target] = std::move(parent);
        } else if (s.kind() == Stdio::Kind::kString) {
          SetNonBlocking(parent.get());
          io->in = std::move(parent);
          io->in_data = s.text_;
          need_io = true;
        } else {
          SetNonBlocking(parent.get());
          io->out[target - 1] = std::move(parent);
          io->cap[target - 1] = s.cap_;
          need_io = true;
        }
        break;
      }
    }
  }
  // A file run from fd is reached through /proc as the exec starts, before
  // close-on-exec shuts the descriptor. The cloned child keeps it where it
  // is; posix_spawn reopens it onto 3 (the lowest free descriptor once 0-2
  // are set, so close-on-exec holds there too) and closes the rest.
  const std::string kept = fd < 0 ? "" : "/proc/self/fd/" + std::to_string(fd);
  std::string spawned = fd < 0 ? path : kept;
  if (fd > 3) {
    posix_spawn_file_actions_addclose(&fa, 3);
    posix_spawn_file_actions_addopen(&fa, 3, kept.c_str(), O_RDONLY | O_CLOEXEC, 0);
    spawned = "/proc/self/fd/3";
  }
  // Only 0-2 cross into the child, whatever a library left without CLOEXEC.
  posix_spawn_file_actions_addclosefrom_np(&fa, fd < 0 ? 3 : 4);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  Cleanup destroy_attr([&attr] { posix_spawnattr_destroy(&attr); });
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Ignored signals survive exec (the HTTP server ignores SIGPIPE): reset all.
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  if (env) {
    for (std::string& e : *env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
  }
  char* const* envp = env ? cenv.data() : environ;
  pid_t pid = -1;
  int rc;
  if (std::optional<rlimit> nofile = spawn_child::OriginalNofile()) {
    // The process runs with a raised descriptor limit: the child gets the
    // original back, which posix_spawn cannot set.
    spawn_child::Plan plan{.path = fd < 0 ? path.c_str() : kept.c_str(),
                           .keep_fd = fd,
                           .argv = cargv.data(),
                           .envp = envp,
                           .actions = actions.data(),
                           .action_count = actions.size(),
                           .dir = dir.empty() ? nullptr : dir.c_str(),
                           .new_session = new_session,
                           .new_process_group = new_process_group,
                           .nofile = *nofile};
    rc = spawn_child::Spawn(&pid, plan);
  } else {
    rc = ::posix_spawn(&pid, spawned.c_str(), &fa, &attr, cargv.data(), envp);
  }
  if (rc != 0) {
    for (UniqueFd& fd : parent_fds_) fd.reset();
    return PathError("fork/exec", name, ErrnoError(rc));
  }
  pid_ = pid;
  pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (need_io) {
    io_ = std::move(io);
    io_->thread = std::jthread([io = io_.get()] { io->Run(); });
  }
  return {};
}

Error Command::Signal(int sig) {
  // Until the child is reaped its pid cannot be reused, so the kill is safe.
  std::lock_guard lock(reap_mu_);
  if (pid_ <= 0 || waited_) return Error::New("os: process already finished");
  pid_t target = (new_session || new_process_group) ? -pid_ : pid_;
  if (::kill(target, sig) != 0) return ErrnoError(errno);
  return {};
}

Error Command::Wait(const Context& ctx) {
  if (pid_ <= 0) return Error::New("exec: not started");
  {
    std::lock_guard lock(reap_mu_);
    if (waited_) return Error::New("exec: Wait was already called");
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  OnCancel on_cancel(ctx, [fd = wake.get()] { ::eventfd_write(fd, 1); });

  // Returns true once the child has exited (not yet reaped), polling for at
  // most timeout_ms (-1 forever) and stopping early on the wake fd.
  auto wait_exit = [&](int timeout_ms, bool watch_ctx) {
    Clock::time_point until = timeout_ms < 0 ? Clock::time_point::max()
                                             : Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      siginfo_t info{};
      if (!pidfd_) {
        // No pidfd (old kernel): peek without reaping.
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid_)
          return true;
      }
      if (watch_ctx && ctx.Done()) return false;
      Clock::time_point now = Clock::now();
      if (now >= until) return false;
      int ms =
          until == Clock::time_point::max()
              ? -1
              : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
      if (watch_ctx) {
        int ctx_ms = ctx.PollTimeout();
        if (ctx_ms >= 0 && (ms < 0 || ctx_ms < ms)) ms = ctx_ms;
      }
      if (!pidfd_) ms = (ms < 0 || ms > 10) ? 10 : ms;
      pollfd fds[2] = {{pidfd_ ? pidfd_.get() : -1, POLLIN, 0}, {wake.get(), POLLIN, 0}};
      int rc = ::poll(fds, watch_ctx ? 2 : 1, ms);
      if (rc < 0 && errno != EINTR) return false;
      if (pidfd_ && (fds[0].revents & POLLIN)) return true;
    }
  };

  bool canceled = false;
  if (!wait_exit(-1, true)) {
    canceled = true;
    (void)Signal(cancel_signal);
    if (cancel_signal != SIGKILL) {
      int grace = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(kill_grace).count());
      if (!wait_exit(grace, false)) (void)Signal(SIGKILL);
    }
  }
  int status = 0;
  {
    std::lock_guard lock(reap_mu_);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
  }
  // A grandchild can hold an output pipe open after the child ends; the
  // context bounds how long that is waited for.
  if (io_) {
    if (canceled || !io_->done.Wait(ctx)) io_->Stop();
    io_->thread.join();
  }
  if (canceled || (status != 0 && ctx.Done())) return ctx.Err();
  if (status != 0) return ExitStatusError(status, stderr_buffer());
  return {};
}

Error Command::Run(const Context& ctx) {
  // A context that has already ended starts nothing.
  if (Error err = ctx.Err()) return err;
  if (Error err = Start()) return err;
  return Wait(ctx);
}

Result<std::string> Command::Output(const Context& ctx) {
  stdout_io = Stdio::Buffer();
  if (stderr_io.kind() == Stdio::Kind::kNull) stderr_io = Stdio::Buffer(64 * 1024);
  if (Error err = Run(ctx)) return err;
  return stdout_buffer();
}

Result<std::string> Command::CombinedOutput(const Context& ctx) {
  stdout_io = Stdio::Buffer();
  stderr_io = Stdio::SameAsStdout();
  if (Error err = Run(ctx)) return err;
  return stdout_buffer();
}

std::string Command::stdout_buffer() const {
  if (!io_) return "";
  std::lock_guard lock(io_->mu);
  return io_->buf[0];
}

std::string Command::stderr_buffer() const {
  if (!io_) return "";
  std::lock_guard lock(io_->mu);
  return io_->buf[1];
}

}  // namespace tv::base
