#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/result.h"

namespace tv::base {

// ErrNotFound: a program name not found on PATH. The error also
// Is(ErrNotExist).
inline const Error ErrNotFound = Error::New("executable file not found in $PATH");
// ErrDot: a program found on PATH only through a relative folder ("", ".")
// is refused, since it would run from whatever folder is current.
inline const Error ErrDot =
    Error::New("cannot run executable found relative to current directory");

// ExitError is a child that ended unsuccessfully: "exit status 3",
// "signal: killed".
struct ExitError : Error::Node {
  int exit_code = -1;       // -1 when a signal ended it
  int signal = 0;           // the signal, or 0
  std::string stderr_text;  // what Output() captured of standard error
};

// ExitCode gives the exit code in err's chain: 0 for no error, the
// ExitError's code, or -1 for any other failure.
int ExitCode(const Error& err);

// LookPath finds a program: a name with a slash is used as it is (when it is
// an executable file), anything else is searched along $PATH, where an empty
// entry is the current folder and a match found through a relative entry is
// refused with ErrDot.
Result<std::string> LookPath(std::string_view name);

// RaiseOpenFileLimit raises this process's soft limit on open descriptors to
// the hard limit. Children that Command starts afterwards get the original
// soft limit back. Call it early, before threads or children start.
Error RaiseOpenFileLimit();

// Stdio says where one of a child's standard streams goes.
class Stdio {
 public:
  enum class Kind { kNull, kInherit, kPipe, kFile, kFd, kBuffer, kString, kStdout, kTerminal };

  static Stdio Null() { return Stdio(Kind::kNull); }
  static Stdio Inherit() { return Stdio(Kind::kInherit); }
  // Pipe gives the parent an end to read or write after Start.
  static Stdio Pipe() { return Stdio(Kind::kPipe); }
  // File opens path (output: created 0600, appended or truncated).
  static Stdio File(std::string path, bool append = true);
  // Fd duplicates an open descriptor the caller keeps owning.
  static Stdio Fd(int fd);
  // Buffer collects output in memory, keeping at most cap bytes (the first ones).
  static Stdio Buffer(size_t cap = std::numeric_limits<size_t>::max());
  // String feeds the child's standard input from data (stdin only).
  static Stdio String(std::string data);
  // SameAsStdout sends standard error wherever standard output goes (stderr only).
  static Stdio SameAsStdout() { return Stdio(Kind::kStdout); }
  // Terminal opens the terminal device at path for reading and writing (see
  // OpenPty). A child with new_session takes the first one it opens as its
  // controlling terminal.
  static Stdio Terminal(std::string path);

  Kind kind() const { return kind_; }

 private:
  friend class Command;
  explicit Stdio(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string text_;  // path or stdin data
  bool append_ = true;
  int fd_ = -1;
  size_t cap_ = 0;
};

// Command runs a child program. The child gets descriptors 0-2 only, an empty
// signal mask and default signal dispositions.
class Command {
 public:
  // argv[0] is the program: looked up on PATH unless it has a slash.
  explicit Command(std::vector<std::string> argv);
  ~Command();  // kills a child still running and reaps it
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::vector<std::string> argv;
  // program is the file run when set (a path); argv[0] is then only the
  // name the child is given.
  std::string program;
  // program_fd, when set, is the file run instead: a close-on-exec
  // descriptor of the caller's, open until Start returns. No path is looked
  // at again, so a file swapped after the caller checked the descriptor is
  // never run; program (else argv[0]) only names it in errors.
  int program_fd = -1;
  std::string dir;                              // "" keeps the current folder
  std::optional<std::vector<std::string>> env;  // "KEY=value"; nullopt inherits ours
  Stdio stdin_io = Stdio::Null();
  Stdio stdout_io = Stdio::Null();
  Stdio stderr_io = Stdio::Null();
  bool new_session = false;        // setsid: the child leads a session and a group
  bool new_process_group = false;  // setpgid(0, 0)
  // What a context end sends (to the group when the child leads one), and
  // how long before SIGKILL follows when that is not SIGKILL already.
  int cancel_signal = SIGKILL;
  Duration kill_grace = std::chrono::seconds(2);

  // Start launches the child. Errors: an argument, environment entry or dir
  // holding a NUL byte (nothing starts), LookPath's, or the spawn's.
  Error Start();
  // Wait reaps the child and collects its output; an ExitError when it failed.
  // A context end signals the child (as above), reaps it, and returns ctx.Err().
  Error Wait(const Context& ctx = Background());
  // Run is Start then Wait; with ctx already ended it starts nothing and
  // returns ctx.Err().
  Error Run(const Context& ctx);
  // Output runs the child and returns its standard output; standard error is
  // captured into the ExitError unless stderr_io says otherwise.
  Result<std::string> Output(const Context& ctx);
  // CombinedOutput runs the child with standard error joined to standard output.
  Result<std::string> CombinedOutput(const Context& ctx);

  pid_t pid() const { return pid_; }
  // The parent's ends of Pipe() streams after Start; the caller may take them.
  UniqueFd& stdin_pipe() { return parent_fds_[0]; }
  UniqueFd& stdout_pipe() { return parent_fds_[1]; }
  UniqueFd& stderr_pipe() { return parent_fds_[2]; }
  // What Buffer() streams have collected so far; safe while the child runs.
  std::string stdout_buffer() const;
  std::string stderr_buffer() const;
  // Signal sends sig to the child (its group when it leads one).
  Error Signal(int sig);

 private:
  struct Io;
  // Spawn runs path, or the file open at fd when fd >= 3; name is what
  // errors call it.
  Error Spawn(const std::string& path, const std::string& name, int fd);

  pid_t pid_ = -1;
  std::mutex reap_mu_;   // orders Signal against the reaping of the child
  bool waited_ = false;  // guarded by reap_mu_
  UniqueFd pidfd_;
  UniqueFd parent_fds_[3];
  std::unique_ptr<Io> io_;  // copies Buffer and String streams
};

}  // namespace tv::base
