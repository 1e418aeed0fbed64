/*
 * Runs the daemon's side of self-update. Service::Check caches the Updater's answer under mu_.
 * Service::Apply runs Supported, Check and Install in that order, then hands the new build to
 * on_ready and replaces the process through a RestartFunc. The constructor fills each empty
 * ServiceHooks member with the real clock, ResolvedExecutablePath, the program's own arguments and
 * ExecReplace, so tests swap only what they need. ExecReplace builds argv and envp from strings,
 * marks descriptors above 2 close-on-exec and calls execve; it returns only when the exec failed.
 */
#include <fcntl.h>
#include <linux/close_range.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "base/executable.h"
#include "base/fs.h"
#include "base/strings.h"
#include "logging/log.h"
#include "updater/internal.h"

namespace tv::updater {
namespace {

// The program's arguments without its name.
std::vector<std::string> ProgramArgs() {
  std::vector<std::string> args = base::ProgramArguments();
  // argv[0] is dropped because ExecReplace puts the executable path first itself; an empty list
  // stays empty.
  if (!args.empty()) args.erase(args.begin());
  return args;
}

// Nothing but the standard streams may survive into the new program: the
// listening socket in particular is opened anew there.
void MarkDescriptorsCloseOnExec() {
  // close_range with CLOSE_RANGE_CLOEXEC flags every descriptor from 3 upward in one call; only
  // when that call fails does the /proc/self/fd walk below run instead.
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  std::error_code ec;
  std::vector<int> fds;
  // Numbers are collected before any flag changes, and an error opening the listing leaves the
  // loop empty; a descriptor closed by then, such as the listing's own, makes F_GETFD fail and is
  // skipped.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    base::Result<int> fd = base::Atoi(e.path().filename().string());
    if (fd.ok() && *fd > 2) fds.push_back(*fd);
  }
  for (int fd : fds) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

base::Result<std::string> ResolvedExecutablePath() {
  base::Result<std::string> exe = base::Executable();
  // An empty path counts as not found, since realpath and execve both need a file name.
  if (!exe.ok() || exe->empty()) return base::Error::New("cannot find executable path");
  char buf[PATH_MAX];
  // Symbolic links are resolved so the install replaces the real file rather than the link; when
  // realpath fails, the unresolved path is used as is.
  if (realpath(exe->c_str(), buf) != nullptr) return std::string(buf);
  return exe;
}

base::Error ExecReplace(const std::string& executable, const std::vector<std::string>& args,
                        const std::vector<std::string>& env) {
  logging::Info("self-update: exec into new binary",
                {{"exe", executable}, {"args", base::Join(args, " ")}});
  // argv_s owns the strings and argv holds pointers into them, so argv_s must stay alive until
  // execve.
  std::vector<std::string> argv_s;
  argv_s.push_back(executable);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  std::vector<char*> envp;
  for (auto& a : argv_s) {
    // execve would cut a string at an embedded NUL, so such an argument is refused with EINVAL
    // before anything runs.
    if (a.find('\0') != std::string::npos)
      return base::Errorf("exec %s: %w", executable, base::ErrnoError(EINVAL));
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  // env is copied because execve takes non-const char pointers and env is const.
  std::vector<std::string> env_s = env;
  for (auto& e : env_s) {
    if (e.find('\0') != std::string::npos)
      return base::Errorf("exec %s: %w", executable, base::ErrnoError(EINVAL));
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  // Descriptors are marked only after every string passed validation; they stay marked if execve
  // then fails.
  MarkDescriptorsCloseOnExec();
  execve(executable.c_str(), argv.data(), envp.data());
  // Reached only when execve failed, with errno still holding its reason.
  return base::Errorf("exec %s: %w", executable, base::ErrnoError(errno));
}

Service::Service(std::shared_ptr<Updater> up, ServiceHooks hooks)
    : up_(std::move(up)), hooks_(std::move(hooks)) {
  // Each empty hook falls back to the real one, so a test can set just executable_path or restart.
  if (!hooks_.now) hooks_.now = [] { return std::chrono::system_clock::now(); };
  if (!hooks_.executable_path) hooks_.executable_path = ResolvedExecutablePath;
  if (!hooks_.args) hooks_.args = ProgramArgs;
  if (!hooks_.restart) hooks_.restart = ExecReplace;
}

std::shared_ptr<Service> NewService(std::shared_ptr<Updater> up, ServiceHooks hooks) {
  return std::make_shared<Service>(std::move(up), std::move(hooks));
}

base::Result<Status> Service::Check(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    // A fresh entry answers either way: a cached failure keeps coming back as the error until its
    // own expiry passes.
    if (cache_set_ && hooks_.now() < expires_) {
      if (cached_err_) return cached_err_;
      return cached_;
    }
  }
  // The lock is not held across the network call, so callers arriving together on an expired cache
  // may each ask the Updater; the last result stored wins.
  base::Result<Status> st = up_->Check(ctx);
  std::lock_guard lock(mu_);
  cache_set_ = true;
  if (!st.ok()) {
    cached_ = Status{};
    cached_err_ = st.error();
    // Example: a failure at time t is answered from cache at t+29s and asked again at t+31s,
    // whereas a success stays for five minutes.
    expires_ = hooks_.now() + kCheckErrorTTL;
    return cached_err_;
  }
  cached_ = *st;
  cached_err_ = {};
  expires_ = hooks_.now() + kCheckTTL;
  return cached_;
}

void Service::Invalidate() {
  std::lock_guard lock(mu_);
  cache_set_ = false;
  cached_ = Status{};
  cached_err_ = {};
}

base::Result<ApplyResult> Service::Apply(const base::Context& ctx,
                                         const std::function<void(const std::string&)>& on_ready,
                                         const RestartFunc& restart) {
  // Apply asks the Updater directly rather than the cached Check, so it decides on the server's
  // current latest build.
  if (base::Error err = up_->Supported()) return err;
  base::Result<Status> st = up_->Check(ctx);
  if (!st.ok()) return st.error();
  // Nothing newer: the result carries the current label with updated false, and no executable
  // lookup, download or restart takes place.
  if (!st->update_available) return ApplyResult{st->current, false};
  base::Result<std::string> exe = hooks_.executable_path();
  if (!exe.ok()) return base::Errorf("locating executable: %w", exe.error());
  logging::Info("self-update: downloading and verifying",
                {{"channel", st->channel}, {"build", st->latest}, {"exe", *exe}});
  if (base::Error err = up_->Install(ctx, *st, *exe)) return err;
  logging::Info("self-update: binary swapped successfully", {{"build", st->latest}});
  // The cache still offers the old build an update; clearing it makes the next Check ask the
  // server again.
  Invalidate();
  if (on_ready) on_ready(st->latest);
  logging::Info("self-update: exec-ing into new binary", {{"exe", *exe}});
  // A restart passed by the caller takes precedence over the hooks' one.
  const RestartFunc& run = restart ? restart : hooks_.restart;
  if (base::Error err = run(*exe, hooks_.args(), base::Environ()))
    return base::Errorf("restarting after update: %w", err);
  // Reached only when the restart returned without error, which a real exec never does; test
  // restarts end here.
  return ApplyResult{st->latest, true};
}

}  // namespace tv::updater
