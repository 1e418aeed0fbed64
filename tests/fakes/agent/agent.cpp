// A fake agent CLI for tests, linked once per agent (name.cpp names it).
// It takes the flags the agent catalog passes, draws the agent's idle screen,
// its working screen for about two seconds after each line it reads (and on
// while the file FAKE_AGENT_WORK_HOLD names exists), and its permission
// prompt while a line containing "ask" waits for an answer key.
// "/exit" ends it with 0; SIGTERM ends it unless it was started with SIGTERM
// ignored. The claude fake writes its transcript
// (projects/<folder>/<session ID>.jsonl under CLAUDE_CONFIG_DIR) once it has
// read a line. opencode answers "models" with its model list.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/jsonutil.h"
#include "base/strings.h"

namespace tv::fakeagent {

// kAgentName names the agent this program draws (name.cpp, per agent).
extern const char* const kAgentName;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Copies the name once at start-up. Every screen, flag set and transcript choice below branches on
// this copy.
const std::string kAgent = kAgentName;
// How long the working screen stays up after a line is taken or a prompt is answered. Loop ends
// the work once this time has passed and no hold file exists.
constexpr auto kWorkFor = 2s;

// The flags each agent takes: with a value, or alone.
struct FlagSet {
  std::set<std::string> valued;
  std::set<std::string> bare;
};

// Main rejects, with exit 2, any argument that starts with a dash and is not listed here. A flag
// the catalog passes therefore has to appear in the agent's set. Every agent other than "claude"
// and "codex" gets the last set, which has no bare flags.
FlagSet FlagsOf(const std::string& agent) {
  if (agent == "claude")
    return {{"--session-id", "--resume", "--model", "--effort", "--permission-mode", "--name"},
            {"--continue", "-c"}};
  if (agent == "codex") return {{"--model", "-m", "-c", "-a", "-s"}, {"--last"}};
  return {{"--model", "-m", "--prompt"}, {}};
}

// A bare flag is stored with the value "true". When a valued flag is repeated, only its last value
// is kept. Everything after "--" also ends up in positional.
struct Options {
  std::map<std::string, std::string> values;  // flag to its last value
  std::vector<std::string> positional;
};

// g_saved holds the terminal settings from before raw mode. g_raw is set only when switching to
// raw mode succeeded, so Restore changes the terminal back only if it was changed.
termios g_saved;
bool g_raw = false;

void Restore() {
  if (g_raw) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
}

// The SIGTERM handler restores the terminal and exits at once with 128 plus the signal number,
// which is 143 for SIGTERM. It uses _exit, so no exit handlers run inside the signal handler.
void OnTerm(int sig) {
  Restore();
  _exit(128 + sig);
}

// Loops because write may accept only part of the text. It retries after EINTR and gives up
// silently on any other error or on a zero-byte write.
void Write(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = write(STDOUT_FILENO, s.data(), s.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// A failed query or fewer than 40 columns gives 80, and more than 200 columns is clamped to 200.
// For example, a 300-column terminal is drawn 200 wide.
int Width() {
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 40)
    return std::min<int>(ws.ws_col, 200);
  return 80;
}

// A failed query or fewer than 10 rows gives 24; there is no upper limit.
int Height() {
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row >= 10) return ws.ws_row;
  return 24;
}

std::string Rule(int width) { return base::Repeat("─", static_cast<size_t>(width)); }

// WorkHeld tells whether a test holds the agent at its work: the file that
// FAKE_AGENT_WORK_HOLD names exists.
bool WorkHeld() {
  const std::string hold = base::Getenv("FAKE_AGENT_WORK_HOLD");
  return !hold.empty() && access(hold.c_str(), F_OK) == 0;
}

// Counts bytes, and the "..." is part of the n. For example, Cut("abcdefgh", 6) gives "abc...".
// The callers pass an n well above 3.
std::string Cut(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(s.substr(0, n - 3)) + "...";
}

// The folder name under projects/: the working folder with every character
// but letters and digits turned into "-".
std::string ProjectFolder(const std::string& dir) {
  // For example, "/work/my.app" becomes "-work-my-app".
  std::string out = dir;
  for (char& c : out)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  return out;
}

// Moves between three states. Take goes from idle to asking or working, Answer goes from asking to
// working, and Loop returns from working to idle once the work time is over, adding the reply to
// history. Draw repaints the whole screen after every wake-up.
class Agent {
 public:
  // The session ID comes from --resume first, then --session-id, then a fresh UUID. Positional
  // words, joined by spaces, become a prompt that Loop takes before its first draw. For codex a
  // leading "resume" is dropped, so "resume --last" gives no prompt.
  explicit Agent(Options opts) : opts_(std::move(opts)) {
    char buf[4096];
    // If getcwd fails, "." is used as the folder for the transcript, the project folder name and
    // the title.
    cwd_ = getcwd(buf, sizeof buf) ? buf : ".";
    session_ = Value("--resume");
    if (session_.empty()) session_ = Value("--session-id");
    if (session_.empty()) session_ = base::NewUUID();
    if (!opts_.positional.empty()) {
      std::vector<std::string> words = opts_.positional;
      if (kAgent == "codex" && words[0] == "resume") words.erase(words.begin());
      if (!words.empty()) pending_prompt_ = base::Join(words, " ");
    }
  }

  // While working, poll wakes every 250 ms, so the elapsed seconds redraw and the end of the work
  // is noticed without any input; otherwise poll blocks. Loop returns 0 on /exit or end of input,
  // and 1 on a poll or read error.
  int Loop() {
    if (!pending_prompt_.empty()) Take(pending_prompt_);
    Draw();
    std::string line;
    for (;;) {
      int timeout = -1;
      if (state_ == State::kWorking) timeout = 250;
      pollfd pfd{STDIN_FILENO, POLLIN, 0};
      int r = poll(&pfd, 1, timeout);
      if (r < 0 && errno != EINTR) return 1;
      // This check runs after every wake-up, whether input arrived or not. The reply is pushed
      // before the "Worked for" line, so that line appears under it.
      if (state_ == State::kWorking && Clock::now() >= working_until_ && !WorkHeld()) {
        state_ = State::kIdle;
        history_.push_back(Reply());
        if (kAgent == "claude") history_.push_back("✻ Worked for 2s");
        if (kAgent == "codex") history_.push_back("─ Worked for 2s " + Rule(40));
      }
      if (r > 0) {
        char buf[256];
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n == 0) return 0;  // standard input ended: as if told to quit
        if (n < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          return 1;
        }
        for (ssize_t i = 0; i < n; ++i) {
          const char c = buf[i];
          // While asking, every byte goes to Answer, including Enter. Keys that are not answers
          // are dropped, and typed_ is left unchanged.
          if (state_ == State::kAsking) {
            Answer(c);
            continue;
          }
          if (c == '\r' || c == '\n') {
            // Enter always empties the input. A line of only spaces and tabs is then ignored and
            // adds nothing to history.
            std::string done = std::exchange(typed_, "");
            if (base::Trim(done, " \t").empty()) continue;
            if (done == "/exit") {
              Write("\x1b[H\x1b[2J");
              return 0;
            }
            Take(done);
          } else if (c == 0x7f || c == 0x08) {
            if (!typed_.empty()) typed_.pop_back();
          } else if (static_cast<unsigned char>(c) >= 0x20 && typed_.size() < 1000) {
            typed_ += c;
          }
        }
      }
      Draw();
    }
  }

 private:
  enum class State { kIdle, kWorking, kAsking };

  std::string Value(const std::string& flag) const {
    auto it = opts_.values.find(flag);
    return it == opts_.values.end() ? "" : it->second;
  }

  // The line goes into history, cut to 70 bytes, and into the transcript before the state is
  // chosen. Any line with "ask" anywhere in it, "task list" for example, opens the prompt instead
  // of starting work.
  void Take(const std::string& line) {
    history_.push_back((kAgent == "codex" ? "› " : "> ") + Cut(line, 70));
    last_ = line;
    WriteTranscript(line);
    if (line.find("ask") != std::string::npos) {
      state_ = State::kAsking;
      return;
    }
    Work();
  }

  void Work() {
    state_ = State::kWorking;
    started_ = Clock::now();
    working_until_ = started_ + kWorkFor;
  }

  // "1", "2", "y", "p" and Enter answer yes; "3", "n" and Escape answer no. The answer is stored,
  // and the reply that uses it appears only when the work that follows ends.
  void Answer(char c) {
    if (c == '1' || c == '2' || c == 'y' || c == 'p' || c == '\r' || c == '\n') {
      answer_ = "yes";
    } else if (c == '3' || c == 'n' || c == 0x1b) {
      answer_ = "no";
    } else {
      return;
    }
    Work();
  }

  // Takes answer_ and clears it, so only the first reply after a prompt speaks of the command.
  // Other replies echo the last line, cut to 60 bytes.
  std::string Reply() {
    std::string bullet = kAgent == "codex" ? "• " : "● ";
    if (!answer_.empty()) {
      std::string a = std::exchange(answer_, "");
      return bullet + (a == "yes" ? "Ran the command." : "Skipped the command, as you said.");
    }
    return bullet + "Done: " + Cut(last_, 60);
  }

  // Appends one JSON line per line taken, including the starting prompt and lines that open a
  // prompt. The folder is CLAUDE_CONFIG_DIR after trimming, or .claude in the home folder when
  // that is empty. If the folder cannot be made or the file cannot be opened, nothing is written.
  void WriteTranscript(const std::string& line) {
    if (kAgent != "claude") return;
    // The session ID names a file: nothing that walks out of the folder.
    if (session_.find('/') != std::string::npos || session_.find("..") != std::string::npos) return;
    std::string dir = std::string(base::Trim(base::Getenv("CLAUDE_CONFIG_DIR"), " \t\r\n"));
    if (dir.empty()) {
      base::Result<std::string> home = base::HomeDir();
      if (!home.ok()) return;
      dir = *home + "/.claude";
    }
    const std::filesystem::path folder =
        std::filesystem::path(dir) / "projects" / ProjectFolder(cwd_);
    if (base::MkdirAll(folder, 0700)) return;
    base::Json entry = {{"type", "user"},
                        {"sessionId", session_},
                        {"cwd", cwd_},
                        {"message", {{"role", "user"}, {"content", line}}}};
    base::UniqueFd fd(open((folder / (session_ + ".jsonl")).c_str(),
                           O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (fd) (void)base::WriteAll(fd.get(), base::DumpJson(entry) + "\n");
  }

  // Whole seconds since the last Work call, rounded down, so 1.9 s shows as "1s".
  std::string Elapsed() const {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_).count();
    return std::to_string(s) + "s";
  }

  // The prompt replaces the input box entirely. The working state adds a spinner line and a blank
  // line above the box.
  std::vector<std::string> ClaudeBody(int width) const {
    std::vector<std::string> rows;
    if (state_ == State::kAsking) {
      rows.push_back(Rule(width));
      rows.push_back(" Bash command");
      rows.push_back("");
      // Subtracting 6 leaves room for the three-space indent within the width.
      rows.push_back("   " + Cut(last_, static_cast<size_t>(width) - 6));
      rows.push_back("   Run the command you asked for");
      rows.push_back("");
      rows.push_back(" Do you want to proceed?");
      rows.push_back(" ❯ 1. Yes");
      rows.push_back("   2. Yes, and don't ask again for this command");
      rows.push_back("   3. No, and tell Claude what to do differently (esc)");
      return rows;
    }
    if (state_ == State::kWorking) {
      rows.push_back("✻ Herding… (" + Elapsed() + " · ↓ 12 tokens · esc to interrupt)");
      rows.push_back("");
    }
    rows.push_back(Rule(width));
    rows.push_back("❯ " + typed_);
    rows.push_back(Rule(width));
    rows.push_back("  ? for shortcuts");
    return rows;
  }

  std::vector<std::string> CodexBody(int width) const {
    std::vector<std::string> rows;
    if (state_ == State::kAsking) {
      rows.push_back("  Would you like to run the following command?");
      rows.push_back("");
      rows.push_back("  $ " + Cut(last_, static_cast<size_t>(width) - 6));
      rows.push_back("");
      rows.push_back("  › 1. Yes, proceed (y)");
      rows.push_back("    2. Yes, and don't ask again for this command (p)");
      rows.push_back("    3. No, and tell Codex what to do differently (esc)");
      rows.push_back("");
      rows.push_back("  Press enter to confirm or esc to cancel");
      return rows;
    }
    if (state_ == State::kWorking) {
      rows.push_back("• Working (" + Elapsed() + " • esc to interrupt)");
      rows.push_back("");
    }
    rows.push_back("");
    rows.push_back("› " + (typed_.empty() ? std::string("Ask Codex to do anything") : typed_));
    rows.push_back("");
    rows.push_back("  100% context left · ? for shortcuts");
    return rows;
  }

  // Used for every agent other than "claude" and "codex". Subtracting 25 leaves room for the
  // 21-byte "Permission required: " label.
  std::vector<std::string> PlainBody(int width) const {
    std::vector<std::string> rows;
    if (state_ == State::kAsking) {
      rows.push_back("Permission required: " + Cut(last_, static_cast<size_t>(width) - 25));
      rows.push_back("  1. Allow   2. Deny");
      return rows;
    }
    if (state_ == State::kWorking) rows.push_back("Working... (" + Elapsed() + ")");
    rows.push_back("> " + typed_);
    return rows;
  }

  // codex shows the last part of the working folder, and "/" at the root, where that part is
  // empty. Other agents other than claude show only their name.
  std::string Title() const {
    std::string folder = std::filesystem::path(cwd_).filename().string();
    if (folder.empty()) folder = "/";
    const bool busy = state_ == State::kWorking;
    if (kAgent == "claude") return busy ? "⠂ Claude Code" : "✳ Claude Code";
    if (kAgent == "codex") return busy ? "⠋ " + folder : folder;
    return kAgent;
  }

  // Repaints in a single write: the title, a cleared screen, the top lines, the tail of history
  // and then the body. Every row ends with CR LF.
  void Draw() {
    const int width = Width();
    const int height = Height();
    std::vector<std::string> body = kAgent == "claude"  ? ClaudeBody(width)
                                    : kAgent == "codex" ? CodexBody(width)
                                                        : PlainBody(width);
    std::vector<std::string> top;
    if (kAgent == "claude") top = {" ✻ Welcome to Claude Code!", ""};
    if (kAgent == "codex") top = {" >_ OpenAI Codex", ""};
    // The newest history that fits above the body.
    const int room = std::max(0, height - 1 - static_cast<int>(body.size() + top.size()));
    const int skip = std::max(0, static_cast<int>(history_.size()) - room);
    std::string out = "\x1b]0;" + Title() + "\x07\x1b[H\x1b[2J";
    auto row = [&](const std::string& text) { out += text + "\r\n"; };
    for (const std::string& t : top) row(t);
    for (size_t i = static_cast<size_t>(skip); i < history_.size(); ++i) row(history_[i]);
    for (const std::string& b : body) row(b);
    Write(out);
  }

  Options opts_;
  std::string cwd_;
  std::string session_;
  std::string pending_prompt_;
  std::vector<std::string> history_;
  std::string typed_;
  std::string last_;
  std::string answer_;
  State state_ = State::kIdle;
  Clock::time_point started_;
  Clock::time_point working_until_;
};

// opencode "models" and a lone "--version" are answered before any flags are parsed. After that,
// "--" sends the remaining arguments to positional, and a lone "-" counts as positional. An
// unknown dash argument, or a valued flag at the end with no value, exits 2.
int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (kAgent == "opencode" && !args.empty() && args[0] == "models") {
    std::printf("anthropic/claude-sonnet-5\nopenai/gpt-5.6\nopencode/big-pickle\n");
    return 0;
  }
  if (args.size() == 1 && args[0] == "--version") {
    std::printf("%s 0.0.0 (fake)\n", kAgent.c_str());
    return 0;
  }
  const FlagSet flags = FlagsOf(kAgent);
  Options opts;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      opts.positional.insert(opts.positional.end(), args.begin() + static_cast<long>(i) + 1,
                             args.end());
      break;
    }
    if (flags.bare.contains(a)) {
      opts.values[a] = "true";
    } else if (flags.valued.contains(a)) {
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "%s: option '%s' needs a value\n", kAgent.c_str(), a.c_str());
        return 2;
      }
      opts.values[a] = args[++i];
    } else if (a.starts_with("-") && a != "-") {
      std::fprintf(stderr, "%s: unknown option '%s'\n", kAgent.c_str(), a.c_str());
      return 2;
    } else {
      opts.positional.push_back(a);
    }
  }

  // Raw mode is used only when stdin is a terminal. It turns off line buffering and echo, and read
  // returns after each byte (VMIN 1, VTIME 0), so Loop sees every key and draws the typed text
  // itself.
  if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &g_saved) == 0) {
    termios raw = g_saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    g_raw = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  // An ignored SIGTERM stays ignored, as with a program that does not end
  // on it: started so, the fake is an agent a stop must kill.
  struct sigaction term {};
  if (sigaction(SIGTERM, nullptr, &term) != 0 || term.sa_handler != SIG_IGN)
    signal(SIGTERM, OnTerm);
  // With SIGPIPE ignored, output to a closed reader makes write fail, and Write stops on that
  // failure instead of the process being killed.
  signal(SIGPIPE, SIG_IGN);
  Agent agent(std::move(opts));
  int code = agent.Loop();
  // The terminal is restored here on a normal return; OnTerm restores it on SIGTERM.
  Restore();
  return code;
}

}  // namespace
}  // namespace tv::fakeagent

int main(int argc, char** argv) { return tv::fakeagent::Main(argc, argv); }
