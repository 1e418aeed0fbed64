/*
 * Runs the tessavine program and reads the daemon's URL from it. ExecRunner finds the binary
 * through TessavineBinary, starts it with standard input from null, standard output buffered up to
 * kStdoutCap and standard error piped; it drains standard error through HeadTail before waiting
 * for the exit. ResolveURL builds arguments with EnsureArgs from the environment, runs them
 * through any Runner, strictly parses the answer as JSON and takes a non-empty "url". Each failure
 * is wrapped with a fixed prefix.
 */
#include "desktop/internal/launch/launch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/command.h"
#include "base/error.h"
#include "base/executable.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/jsonutil.h"

namespace tv::desktop::launch {
namespace {

// The answer of ensure-running is a short line of JSON; anything near this
// size is not it.
constexpr size_t kStdoutCap = 1 << 20;

// HeadTail collects a stream keeping only both ends.
class HeadTail {
 public:
  // Fills head_ up to kStderrKeep, then sends the rest to tail_; e.g. a 40000-byte first chunk
  // puts 32768 bytes in head_ and 7232 in tail_.
  void Add(std::string_view chunk) {
    total_ += chunk.size();
    const size_t to_head =
        std::min(chunk.size(), kStderrKeep - std::min(kStderrKeep, head_.size()));
    head_.append(chunk.substr(0, to_head));
    chunk.remove_prefix(to_head);
    if (chunk.empty()) return;
    tail_.append(chunk);
    // The tail is trimmed only once past twice kStderrKeep, so each erase is paid for by many
    // appends; Text trims the rest.
    if (tail_.size() > 2 * kStderrKeep) tail_.erase(0, tail_.size() - kStderrKeep);
  }
  std::string Text() const {
    std::string tail = tail_;
    if (tail.size() > kStderrKeep) tail.erase(0, tail.size() - kStderrKeep);
    // head_ is always full before tail_ gets a byte, so this never goes negative: 32768 h, 1000 m,
    // 32768 t gives 32768 + 33768 kept, tail cut to 32768 in Text, 1000 left out.
    const size_t left_out = total_ - head_.size() - tail.size();
    // Nothing cut means no note, so exactly 2 * kStderrKeep bytes come back unchanged.
    if (left_out == 0) return head_ + tail;
    return head_ + base::Sprintf("\n[... %d bytes left out ...]\n", left_out) + tail;
  }

 private:
  std::string head_;
  std::string tail_;
  size_t total_ = 0;
};

}  // namespace

std::string CutStderr(std::string_view text) {
  HeadTail ht;
  ht.Add(text);
  return ht.Text();
}

base::Result<std::string> ExecRunner::Run(const std::vector<std::string>& args) {
  base::Result<std::string> bin = TessavineBinary();
  if (!bin.ok()) return bin.error();
  std::vector<std::string> argv{*bin};
  argv.insert(argv.end(), args.begin(), args.end());
  base::Command cmd(std::move(argv));
  cmd.stdin_io = base::Stdio::Null();
  cmd.stdout_io = base::Stdio::Buffer(kStdoutCap);
  cmd.stderr_io = base::Stdio::Pipe();
  if (base::Error err = cmd.Start(); err) return err;
  // No time limit here: ensure-running bounds its own wait.
  HeadTail errout;
  // Standard error is read to its end before Wait, so a child writing much of it never blocks on a
  // full pipe.
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(cmd.stderr_pipe().get(), buf, sizeof buf);
    // EINTR is retried; zero is end of file; any other error stops reading.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    errout.Add(std::string_view(buf, static_cast<size_t>(n)));
  }
  cmd.stderr_pipe().reset();
  base::Error err = cmd.Wait();
  // Success returns standard output whatever standard error held.
  if (!err) return cmd.stdout_buffer();
  const std::string text = errout.Text();
  // Only exit-status errors get standard error appended; %w keeps err in the chain, so the exit
  // code can still be read, e.g. "exit status 3: eee...".
  if (base::As<base::ExitError>(err) != nullptr && !text.empty()) {
    return base::Errorf("%w: %s", err, text);
  }
  return err;
}

// getenv is a parameter so tests need not touch the environment; a variable set to "" counts as
// unset.
std::vector<std::string> EnsureArgs(const std::function<std::string(const char*)>& getenv) {
  std::vector<std::string> args{"ensure-running", "--json"};
  if (std::string home = getenv("TESSAVINE_HOME_DIR"); !home.empty()) {
    args.insert(args.end(), {"-home-dir", home});
  }
  if (std::string addr = getenv("TESSAVINE_ADDR"); !addr.empty()) {
    args.insert(args.end(), {"-addr", addr});
  }
  return args;
}

// Only the file's existence is checked; an unknown executable ("") goes straight to the PATH
// lookup.
base::Result<std::string> TessavineBinaryBeside(const std::string& executable) {
  if (!executable.empty()) {
    std::string candidate = base::Join(base::Dir(executable), "tessavine");
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0) return candidate;
  }
  return base::LookPath("tessavine");
}

base::Result<std::string> TessavineBinary() {
  base::Result<std::string> exe = base::Executable();
  return TessavineBinaryBeside(exe.ok() ? *exe : std::string());
}

base::Result<std::string> ResolveURL(Runner& runner) {
  base::Result<std::string> out =
      runner.Run(EnsureArgs([](const char* name) { return base::Getenv(name); }));
  if (!out.ok()) return base::Errorf("ensuring daemon is running: %w", out.error());
  // Strict parsing means any text before the JSON, such as "starting\n", is an error.
  base::Result<base::Json> doc = base::ParseJsonStrict(*out);
  if (!doc.ok()) return base::Errorf("parsing ensure-running output: %w", doc.error());
  std::string url;
  // A JSON null is accepted and falls through to the empty-URL error, as does a missing or null
  // "url".
  if (!doc->is_null()) {
    if (!doc->is_object()) {
      return base::Errorf("parsing ensure-running output: %w",
                          base::Error::New("the answer is not a JSON object"));
    }
    if (auto it = doc->find("url"); it != doc->end() && !it->is_null()) {
      // A non-string such as 7 fails here with a "\"url\": " prefix.
      base::Result<std::string> s = base::JsonString(*it);
      if (!s.ok()) {
        return base::Errorf("parsing ensure-running output: %w",
                            base::Errorf("\"url\": %w", s.error()));
      }
      url = *s;
    }
  }
  if (url.empty()) return base::Error::New("ensure-running returned an empty URL");
  return url;
}

}  // namespace tv::desktop::launch
