#include "sbridge/bridgecli/serve.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <thread>

#include "base/filepath.h"
#include "base/flag.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/strings.h"
#include "sbridge/session/session.h"

namespace tv::sbridge::bridgecli {

namespace {

constexpr std::string_view kServeUsage =
    "usage: tessavine bridge serve --sock PATH [--dir DIR] [--size COLSxROWS] [--term NAME] "
    "[--exit-file PATH] -- CMD [ARG...]\n";

// MakeAbs makes path absolute, leaving it as it is when that fails.
void MakeAbs(std::string& path) {
  if (path.empty()) return;
  base::Result<std::string> abs = base::Abs(path);
  if (abs.ok()) path = *abs;
}

}  // namespace

base::Result<std::pair<int64_t, int64_t>> ParseSize(std::string_view s) {
  const size_t x = s.find('x');
  if (x != std::string_view::npos) {
    base::Result<int64_t> cols = base::ParseInt(s.substr(0, x), 10, 64);
    base::Result<int64_t> rows = base::ParseInt(s.substr(x + 1), 10, 64);
    if (cols.ok() && rows.ok() && *cols > 0 && *rows > 0) return std::make_pair(*cols, *rows);
  }
  return base::Errorf("invalid --size %q (want COLSxROWS, e.g. 120x40)", s);
}

std::optional<std::vector<std::string>> EnvWithTERM(std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::vector<std::string> env;
  for (std::string& entry : base::Environ()) {
    if (!entry.starts_with("TERM=")) env.push_back(std::move(entry));
  }
  env.push_back("TERM=" + std::string(name));
  return env;
}

namespace {

// OpenRegular opens path for writing as a regular file, created or
// truncated. O_NOFOLLOW refuses a link planted there, O_NONBLOCK keeps a
// FIFO from blocking us; a file that is not regular (a FIFO, a device) is
// removed once and a fresh file made in its place.
base::Result<base::UniqueFd> OpenRegular(const std::string& path) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  for (int attempt = 0;; attempt++) {
    base::UniqueFd fd(::open(path.c_str(), kFlags | (attempt == 0 ? 0 : O_EXCL), 0600));
    int err = errno;
    struct stat st;
    if (fd && ::fstat(fd.get(), &st) != 0)
      return base::PathError("fstat", path, base::ErrnoError(errno));
    if (fd && S_ISREG(st.st_mode)) {
      if (::ftruncate(fd.get(), 0) != 0)
        return base::PathError("truncate", path, base::ErrnoError(errno));
      return fd;
    }
    // A FIFO without a reader gives ENXIO; one with a reader opens.
    if (attempt > 0 || (fd ? false : err != ENXIO)) {
      return base::PathError("open", path,
                             fd ? base::Error::New("not a regular file") : base::ErrnoError(err));
    }
    fd.reset();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::PathError("remove", path, base::ErrnoError(errno));
    }
  }
}

}  // namespace

base::Error WriteExit(const std::string& path, const Exit& rec) {
  const std::string data = ToJsonText(rec);
  const std::string tmp = path + ".tmp";
  base::Result<base::UniqueFd> opened = OpenRegular(tmp);
  if (!opened.ok()) return opened.error();
  base::UniqueFd fd = std::move(*opened);
  if (base::Error err = base::WriteAll(fd.get(), data)) return base::PathError("write", tmp, err);
  if (::close(fd.release()) != 0) return base::PathError("close", tmp, base::ErrnoError(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return base::Errorf("rename %s %s: %w", tmp, path, base::ErrnoError(errno));
  }
  return {};
}

int CmdServe(const std::vector<std::string>& args) {
  // Our standard error may lose its reader when the daemon that started us
  // dies; a write must fail, not end the bridge. The agent gets SIGPIPE back.
  ::signal(SIGPIPE, SIG_IGN);

  base::FlagSet flags("serve");
  std::string sock, dir, size, term, exit_file;
  flags.String(&sock, "sock", "", "unix socket to serve on (required)");
  flags.String(&dir, "dir", "", "agent working directory (default: current)");
  flags.String(&size, "size", "80x24", "initial PTY size as COLSxROWS");
  flags.String(&term, "term", "xterm-256color", "TERM for the agent (empty = inherit)");
  flags.String(&exit_file, "exit-file", "",
               "write the agent's exit code and final screen here as JSON when it exits");
  if (base::Error err = flags.Parse(args)) return base::Is(err, base::ErrHelp) ? 0 : 2;
  if (flags.NArg() == 0 || sock.empty()) {
    std::cerr << kServeUsage;
    return 2;
  }
  base::Result<std::pair<int64_t, int64_t>> sz = ParseSize(size);
  if (!sz.ok()) {
    std::cerr << base::Sprintf("sbridge: %v\n", sz.error());
    return 2;
  }
  const auto [cols, rows] = *sz;

  MakeAbs(sock);
  MakeAbs(dir);
  MakeAbs(exit_file);
  if (dir.empty()) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) dir = cwd;
  }

  base::Result<std::unique_ptr<SocketKeeper>> keeper = SocketKeeper::Listen(sock);
  if (!keeper.ok()) {
    std::cerr << base::Sprintf("sbridge: serve: listen: %v\n", keeper.error());
    return 1;
  }
  if (!exit_file.empty()) ::unlink(exit_file.c_str());  // no record of an earlier run survives

  base::Result<std::unique_ptr<session::Session>> started =
      session::Session::Start({flags.Args(), dir, EnvWithTERM(term), cols, rows});
  if (!started.ok()) {
    std::cerr << base::Sprintf("sbridge: serve: start agent: %v\n", started.error());
    return 1;  // the keeper removes its socket file
  }
  session::Session& sess = **started;
  if (base::Error err = sess.ForwardSignals()) {
    std::cerr << base::Sprintf("sbridge: serve: %v\n", err);
  }
  session::Server srv(sess);
  sess.AnswerQueriesWhen([&srv] { return srv.NoTerminalAttached(); });
  // A watcher (the daemon) says when the socket file goes.
  srv.OnRestore([k = keeper->get()] { (void)k->Restore(); });
  (*keeper)->Serve(srv);

  base::Event read_done;
  std::jthread reader([&] {
    sess.ReadLoop(
        [&srv](std::string_view chunk, uint64_t generation) { srv.Broadcast(chunk, generation); },
        [&srv] { return srv.NoClientAttached(); });
    read_done.Set();
  });

  // This thread keeps the socket in place, forwards signals and waits for
  // the agent, in one loop.
  std::vector<SocketKeeper::Also> also = {{sess.ExitFd(), [&sess] { return !sess.Exited(); }}};
  if (sess.SignalFd() >= 0) {
    also.push_back({sess.SignalFd(), [&sess] {
                      sess.ForwardPendingSignals();
                      return true;
                    }});
  }
  also.push_back({srv.WatchedFd(), [&srv] {
                    srv.DrainWatched();
                    return true;
                  }});
  (*keeper)->Watch(base::Background(), also, [&srv] { return srv.Watched(); });
  const int code = sess.Wait();
  // The final screen needs all the output; but a descendant holding the
  // terminal open would keep the reader going forever.
  if (!read_done.WaitFor(base::Background(), kExitDrainTimeout)) {
    sess.KillGroup();
    sess.ClosePTY();
  }
  reader.join();

  if (!exit_file.empty()) {
    Exit rec{code, sess.Capture().Snapshot().screen, sess.EndedByBridge()};
    if (base::Error err = WriteExit(exit_file, rec)) {
      std::cerr << base::Sprintf("sbridge: serve: exit file: %v\n", err);
    }
  }
  srv.FinishAttach(kAttachDrainTimeout);
  sess.ClosePTY();
  (*keeper)->Close();
  // Stop connections end here, as they would at our exit.
  srv.Shutdown();
  return code;
}

}  // namespace tv::sbridge::bridgecli
