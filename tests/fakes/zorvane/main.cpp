// zorvane: the sandbox tool's stand-in for tests. See home.h for its state.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/command.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/jsonutil.h"
#include "base/strings.h"
#include "zorvane/home.h"
#include "zorvane/options.h"

namespace tv::zorvane {
namespace {

using namespace std::chrono_literals;

// Exit code 1 is for failures, including those forced by a fail/ knob; exit code 2 is for bad
// usage.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Prints the text exactly as given, so callers add the "zorvane ..." prefix themselves.
int Fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return kExitFailed;
}
int Usage(const std::string& text) {
  std::fprintf(stderr,
               "zorvane: %s\nusage: zorvane <run|continue|attach|stop|exec|ps|config|"
               "tools list|features list|vellum|vellum-next> ...\n",
               text.c_str());
  return kExitUsage;
}
// Out and Err flush after each write, so no text is left sitting in a stdio buffer when the
// process forks or execs.
void Out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}
void Err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string Trimmed(const std::optional<std::string>& text) {
  return text ? std::string(base::Trim(*text, " \t\r\n")) : "";
}

// The knob's text is trimmed, so an empty knob file gives "". With no knob, the version is "1".
std::string SchemaVersion(const Home& home) {
  std::optional<std::string> v = home.Knob("schema-version");
  return v ? Trimmed(v) : "1";
}

// Place is where a call runs: its folder and that folder's project.
struct Place {
  std::string dir;
  std::string root;      // the git main worktree's root, else the folder
  std::string worktree;  // the linked worktree's root, "" otherwise
};

// Asks git, with a 10 s timeout, for the common git folder and the top-level folder. In a linked
// worktree /w/f of a repository /r, root becomes /r and worktree /w/f; in /r itself, worktree is
// "". Outside git, root is the folder.
Place Locate(const std::string& dir) {
  Place p{dir, dir, ""};
  base::Command git({"git", "-C", dir, "rev-parse", "--path-format=absolute", "--git-common-dir",
                     "--show-toplevel"});
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  base::Result<std::string> out = git.Output(ctx);
  cancel();
  if (!out.ok()) return p;
  std::vector<std::string> lines = base::SplitLines(*out);
  if (lines.size() < 2) return p;
  std::filesystem::path common(lines[0]);
  // root moves to the common folder's parent only when that folder is named ".git"; otherwise root
  // stays the calling folder.
  if (common.filename() == ".git") p.root = common.parent_path().string();
  if (lines[1] != p.root) p.worktree = lines[1];
  return p;
}

// Names come from the tool and the first 12 hex digits of the SHA-256 of the root, so one project
// and tool always give the same base name.
std::string Base(const std::string& tool, const std::string& root) {
  return "zorvane-" + tool + "-" + base::SHA256Hex(root).substr(0, 12);
}

// Used when there is no tools.json knob. "vellum" is listed as disabled, so ToolEnabled refuses it
// by default.
base::Json DefaultTools(const std::string& version) {
  auto tool = [](const char* name, const char* display, bool enabled) {
    return base::Json{{"name", name}, {"displayName", display}, {"enabled", enabled}};
  };
  return {{"schemaVersion", version},
          {"kind", "tool"},
          {"extensions",
           {tool("claude", "Claude Code", true), tool("codex", "Codex", true),
            tool("vellum", "Vellum", false)}}};
}

base::Json DefaultFeatures(const std::string& version) {
  auto feature = [](const char* name, const char* display, const char* description) {
    return base::Json{{"name", name}, {"displayName", display}, {"description", description}};
  };
  return {{"schemaVersion", version},
          {"kind", "feature"},
          {"extensions",
           {feature("python", "Python", "Python 3 with pip and venv"),
            feature("node", "Node.js", "Node.js LTS with npm")}}};
}

std::string ToolsText(const Home& home) {
  if (std::optional<std::string> text = home.Knob("tools.json")) return *text;
  return base::DumpJson(DefaultTools(SchemaVersion(home)), 2) + "\n";
}

// ToolEnabled: a profile the tools list shows enabled. A tools.json that
// does not read as a list of tools restricts nothing.
bool ToolEnabled(const Home& home, const std::string& tool) {
  base::Result<base::Json> doc = base::ParseJson(ToolsText(home));
  if (!doc.ok() || !doc->is_object() || !doc->contains("extensions") ||
      !(*doc)["extensions"].is_array())
    return true;
  // A tool counts as enabled only for an entry that is an object, whose name equals the tool and
  // whose "enabled" is true. An entry without "enabled" counts as disabled.
  for (const base::Json& e : (*doc)["extensions"])
    if (e.is_object() && e.value("name", base::Json()) == tool && e.value("enabled", false))
      return true;
  return false;
}

// ContinueArgs: what a profile's agent takes to carry on its last conversation.
std::optional<std::vector<std::string>> ContinueArgs(const std::string& tool) {
  // Any other tool gets nullopt, which makes "continue" fail for it.
  if (tool == "claude") return std::vector<std::string>{"--continue"};
  if (tool == "codex") return std::vector<std::string>{"resume", "--last"};
  return std::nullopt;
}

// Accepts 1 to 128 letters, digits, '.', '_' and '-', and refuses a leading '.'. This keeps names
// safe to use as file names under containers/ and in fail/ knob paths.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.starts_with(".")) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'))
      return false;
  return true;
}

// A process counts as alive only when its current start time equals the recorded one. A reused pid
// has a different start time, so it counts as gone.
bool Alive(const Container::Agent& a) { return a.pid > 0 && ProcessStart(a.pid) == a.start; }

void SignalAgents(const std::vector<Container::Agent>& agents, int sig) {
  for (const Container::Agent& a : agents)
    if (Alive(a)) kill(a.pid, sig);
}

// EndAgents asks the agents to end and kills those still there after 3 s.
void EndAgents(const std::vector<Container::Agent>& agents) {
  SignalAgents(agents, SIGTERM);
  auto until = std::chrono::steady_clock::now() + 3s;
  // Checks every 20 ms for up to 3 s. SIGKILL then goes, through SignalAgents, only to agents
  // still alive.
  auto any_alive = [&] {
    for (const Container::Agent& a : agents)
      if (Alive(a)) return true;
    return false;
  };
  while (any_alive() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  SignalAgents(agents, SIGKILL);
}

// Progress is what a run prints while it "builds": CR redraws and colour
// escapes on both streams, and a line made only of escapes.
void Progress(const std::string& verb, const std::string& tool) {
  Err("\x1b[2m[+]\x1b[0m Building image zorvane-" + tool + " \x1b[33m0%\x1b[0m\r");
  Err("\x1b[2m[+]\x1b[0m Building image zorvane-" + tool + " \x1b[33m50%\x1b[0m\r");
  Err("\x1b[2m[+]\x1b[0m Building image zorvane-" + tool + " \x1b[32m100%\x1b[0m\r\n");
  Out("\x1b[?25l\x1b[?25h\n");
  Out("\x1b[1;32m\xe2\x9c\x94\x1b[0m Image ready\r\n");
  Out("\x1b[36m" + verb + "\x1b[0m: starting the container\n");
}

// RunAgent runs the container's agent on the caller's terminal and waits for
// it. The agent ending marks the container "exited"; a hang-up or a signal
// to this process ends the agent and leaves the container running.
int RunAgent(const Home& home, const Container& c) {
  // The tool is looked up on this process's PATH; if it is not found, the call fails with 1 before
  // any record changes.
  base::Result<std::string> path = base::LookPath(c.tool);
  if (!path.ok())
    return Fail(base::Sprintf("zorvane: agent %q: %s", c.tool, path.error().message()));
  // The agent gets this process's environment, with the record's env entries set over it.
  std::vector<std::string> env = base::Environ();
  for (const auto& [k, v] : c.env) base::SetEnvEntry(env, k, v);
  std::vector<std::string> argv = {c.tool};
  argv.insert(argv.end(), c.agent_args.begin(), c.agent_args.end());
  // cargv and cenv point into the argv and env strings, so those strings must stay alive until
  // execve in the child.
  std::vector<char*> cargv, cenv;
  for (std::string& s : argv) cargv.push_back(s.data());
  cargv.push_back(nullptr);
  for (std::string& s : env) cenv.push_back(s.data());
  cenv.push_back(nullptr);

  // Blocking these signals keeps them pending, so sigtimedwait in the wait loop collects them and
  // their default actions do not end this process.
  sigset_t waited;
  sigemptyset(&waited);
  for (int sig : {SIGCHLD, SIGHUP, SIGTERM}) sigaddset(&waited, sig);
  sigset_t old;
  sigprocmask(SIG_BLOCK, &waited, &old);
  // The terminal's interrupt keys are for the agent.
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  const bool tty = isatty(STDIN_FILENO) == 1;

  // The agent waits until it is on record, so whoever sees its screen also
  // finds it in the container's record.
  int gate[2];
  // The child blocks reading the gate until the parent closes both ends, and read then returns end
  // of file. O_CLOEXEC keeps the pipe out of the agent.
  if (pipe2(gate, O_CLOEXEC) != 0)
    return Fail(base::Sprintf("zorvane: pipe: %s", base::ErrnoError(errno).message()));
  pid_t pid = fork();
  if (pid < 0) return Fail(base::Sprintf("zorvane: fork: %s", base::ErrnoError(errno).message()));
  if (pid == 0) {
    // The child must close its own copy of the write end, or its read would never see end of file.
    close(gate[1]);
    char go = 0;
    while (read(gate[0], &go, 1) < 0 && errno == EINTR) {
    }
    close(gate[0]);
    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    // The child goes back to default SIGINT and SIGQUIT and an empty signal mask, so the agent
    // starts with normal signal handling. It exits 127 if chdir or execve fails.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (chdir(c.dir.c_str()) != 0) _exit(127);
    execve(path->c_str(), cargv.data(), cenv.data());
    _exit(127);
  }

  // Read right after fork, while the child is still waiting on the gate, so the start time belongs
  // to the process that becomes the agent.
  const Container::Agent me{pid, ProcessStart(pid)};
  {
    base::Result<base::UniqueFd> lock = home.Lock();
    base::Result<std::optional<Container>> now = home.Load(c.name);
    // The agent is added only if the record still has this run's ID and is still running.
    // Otherwise the container was stopped or run again meanwhile, and the child is killed before
    // it can exec.
    if (now.ok() && *now && (*now)->run_id == c.run_id && (*now)->status == "running") {
      (*now)->agents.push_back(me);
      (void)home.Save(**now);
    } else {
      kill(pid, SIGKILL);  // stopped before the agent was on record
    }
  }
  close(gate[0]);
  close(gate[1]);  // lets the agent run

  // Each pass reaps the child without blocking, then waits up to 100 ms for a signal. The first
  // SIGHUP or SIGTERM passes both signals on to the child and schedules a SIGKILL for 2 s later.
  bool hung_up = false;
  int status = 0;
  auto kill_at = std::chrono::steady_clock::time_point::max();
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) break;
    timespec tick{0, 100'000'000};
    int sig = sigtimedwait(&waited, nullptr, &tick);
    if ((sig == SIGHUP || sig == SIGTERM) && !hung_up) {
      hung_up = true;
      kill(pid, SIGHUP);
      kill(pid, SIGTERM);
      kill_at = std::chrono::steady_clock::now() + 2s;
    }
    if (std::chrono::steady_clock::now() >= kill_at) kill(pid, SIGKILL);
  }
  // Signals that arrive after the last sigtimedwait stay pending, because they are blocked, and
  // still count as a hang-up. So does a terminal whose tcgetattr fails with EIO.
  sigset_t pending;
  sigpending(&pending);
  if (sigismember(&pending, SIGHUP) || sigismember(&pending, SIGTERM)) hung_up = true;
  termios t;
  if (tty && tcgetattr(STDIN_FILENO, &t) != 0 && errno == EIO) hung_up = true;

  {
    base::Result<base::UniqueFd> lock = home.Lock();
    base::Result<std::optional<Container>> now = home.Load(c.name);
    if (now.ok() && *now && (*now)->run_id == c.run_id) {
      Container& rec = **now;
      // The agent's entry is removed by pid. On a normal end, the container is marked exited and
      // every other agent of this run gets SIGTERM. After a hang-up, the record stays running so
      // attach can start the agent again.
      std::erase_if(rec.agents, [&](const Container::Agent& a) { return a.pid == me.pid; });
      if (!hung_up) {
        rec.status = "exited";
        SignalAgents(rec.agents, SIGTERM);
        rec.agents.clear();
      }
      (void)home.Save(rec);
    }
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  // A hang-up gives 129, a child killed by a signal gives 128 plus that signal, and otherwise the
  // agent's own exit status is returned.
  if (hung_up) return 129;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

// Checks the tool, continue support and name, then resolves options from config.json and prints
// the progress. Next, under the lock, it chooses a name and saves a running record, then prints
// that name. Finally it runs the agent here, unless --background was given.
int RunCmd(const Home& home, const Place& place, const std::vector<std::string>& args, bool cont) {
  const std::string verb = cont ? "continue" : "run";
  base::Result<Flags> flags = ParseFlags(args, {"--tool", "--name", "--background", "options"});
  if (!flags.ok()) return Usage(flags.error().message());
  // With no --tool, the tool is "claude".
  const std::string tool = flags->tool.empty() ? "claude" : flags->tool;
  if (!ToolEnabled(home, tool))
    return Fail(base::Sprintf("zorvane %s: unknown or disabled tool %q", verb, tool));
  std::optional<std::vector<std::string>> continue_args = ContinueArgs(tool);
  // The "no-continue" knob makes continue fail even for a tool that has continue arguments.
  if (cont && (home.Knob("no-continue") || !continue_args))
    return Fail(base::Sprintf(
        "zorvane continue: tool %q defines neither continue_args nor resume_args", tool));
  if (!flags->name.empty() && !ValidName(flags->name))
    return Usage(base::Sprintf("--name %q: use letters, digits, '.', '_' and '-'", flags->name));
  base::Result<base::Json> config = home.Config();
  if (!config.ok()) return Fail("zorvane " + verb + ": " + config.error().message());
  Resolved resolved = Resolve(*config, place.root, tool, *flags, home.Knob("no-probe").has_value());
  if (!resolved.valid) return Fail("zorvane " + verb + ": " + resolved.error);

  Progress(verb, tool);
  if (std::optional<std::string> delay = home.Knob("run-delay-ms")) {
    // The knob holds a trimmed decimal number of milliseconds, for example "250\n" to sleep 250
    // ms. A non-number, zero or a negative value means no delay.
    base::Result<int64_t> ms = base::ParseInt(Trimmed(delay), 10, 32);
    if (ms.ok() && *ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
  }
  // A test holds a run here, with its progress printed, for as long as the
  // knob file "run-hold" exists (two minutes at most).
  for (auto until = std::chrono::steady_clock::now() + 120s;
       home.Knob("run-hold") && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);

  Container c;
  {
    base::Result<base::UniqueFd> lock = home.Lock();
    if (!lock.ok()) return Fail("zorvane " + verb + ": " + lock.error().message());
    const std::string base_name = Base(tool, place.root);
    auto running = [&](const std::string& name) {
      base::Result<std::optional<Container>> existing = home.Load(name);
      return existing.ok() && *existing && (*existing)->status == "running";
    };
    // With --name, the name is the base name, "-" and that name. A plain run takes the first of
    // the base name, base-2, base-3 and so on that is not running, so with base and base-2 running
    // it picks base-3. continue keeps the base name.
    std::string name = base_name;
    if (!flags->name.empty()) {
      name = base_name + "-" + flags->name;
    } else if (!cont) {
      for (int n = 2; running(name) && n < 10000; ++n) name = base_name + "-" + std::to_string(n);
    }
    // The "rename-on-run" knob overrides every other naming rule, and its name is still checked
    // below.
    if (std::optional<std::string> rename = home.Knob("rename-on-run")) name = Trimmed(rename);
    if (!ValidName(name))
      return Fail(base::Sprintf("zorvane %s: bad container name %q", verb, name));
    // Only a running record blocks the name; an exited record with that name is overwritten by
    // Save.
    if (running(name))
      return Fail(base::Sprintf("zorvane %s: container %s is already running", verb, name));

    c.name = name;
    c.tool = tool;
    c.project_dir = place.root;
    c.worktree = place.worktree;
    c.dir = place.dir;
    c.status = "running";
    c.session_name = flags->name;
    c.background = flags->background;
    c.options = Values(resolved);
    // For continue, the tool's continue arguments come first, followed by the arguments left over
    // from the flags.
    if (cont) c.agent_args = *continue_args;
    c.agent_args.insert(c.agent_args.end(), flags->rest.begin(), flags->rest.end());
    // Each string in pass_env names a variable. If that variable is set in this process, its name
    // and value are copied into the record; unset variables are skipped.
    for (const base::Json& key : c.options["pass_env"])
      if (key.is_string())
        if (std::optional<std::string> v = base::LookupEnv(key.get<std::string>().c_str()))
          c.env.emplace_back(key.get<std::string>(), *v);
    c.run_id = base::RandomHex(8);
    // Wall-clock nanoseconds, which give LoadAll its oldest-first order.
    c.started_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    if (base::Error err = home.Save(c)) return Fail("zorvane " + verb + ": " + err.message());
  }
  // A test holds a run here, its container started but its name not yet
  // printed, for as long as the knob file "run-hold-started" exists.
  for (auto until = std::chrono::steady_clock::now() + 120s;
       home.Knob("run-hold-started") && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  Out(c.name + "\n");
  // A background run prints its name and exits 0 without starting an agent; attach can start the
  // agent later.
  if (c.background) return 0;
  return RunAgent(home, c);
}

// Works only on a running record. It starts another agent on this terminal, which joins the
// record's agents under the same run ID.
int AttachCmd(const Home& home, const std::vector<std::string>& args) {
  if (args.size() != 1) return Usage("attach takes one container name");
  base::Result<std::optional<Container>> c = home.Load(args[0]);
  if (!c.ok()) return Fail("zorvane attach: " + c.error().message());
  if (!*c || (*c)->status != "running")
    return Fail(base::Sprintf("zorvane attach: container %s is not running", args[0]));
  return RunAgent(home, **c);
}

// Under the lock, the record is marked exited and its agent list is emptied, so RunAgent's own
// checks then see a stopped run. The agents are ended after the lock is released, so the lock is
// not held through the 3 s wait. Stopping an exited container still succeeds.
int StopCmd(const Home& home, const std::vector<std::string>& args) {
  if (args.size() != 1) return Usage("stop takes one container name");
  std::vector<Container::Agent> agents;
  {
    base::Result<base::UniqueFd> lock = home.Lock();
    if (!lock.ok()) return Fail("zorvane stop: " + lock.error().message());
    base::Result<std::optional<Container>> c = home.Load(args[0]);
    if (!c.ok()) return Fail("zorvane stop: " + c.error().message());
    if (!*c) return Fail(base::Sprintf("zorvane stop: no such container: %s", args[0]));
    agents = std::move((*c)->agents);
    (*c)->agents.clear();
    (*c)->status = "exited";
    if (base::Error err = home.Save(**c)) return Fail("zorvane stop: " + err.message());
  }
  EndAgents(agents);
  Out(args[0] + "\n");
  return 0;
}

// A "status/<name>" knob changes only the status shown, trimmed; the record itself keeps its
// status.
base::Json Listing(const Home& home, const Container& c) {
  std::optional<std::string> knob = home.Knob("status/" + c.name);
  return {{"name", c.name},
          {"tool", c.tool},
          {"projectDir", c.project_dir},
          {"worktree", c.worktree},
          {"status", knob ? Trimmed(knob) : c.status},
          {"sessionName", c.session_name},
          {"background", c.background},
          {"options", c.options}};
}

// Lists only containers of this project root, and only running ones unless --all is given, in
// LoadAll's order. The filter uses the recorded status, not a status/ knob.
int PsCmd(const Home& home, const Place& place, const std::vector<std::string>& args) {
  base::Result<Flags> flags = ParseFlags(args, {"--json", "--all"});
  if (!flags.ok()) return Usage(flags.error().message());
  base::Result<std::vector<Container>> all = home.LoadAll();
  if (!all.ok()) return Fail("zorvane ps: " + all.error().message());
  base::Json list = base::Json::array();
  for (const Container& c : *all)
    if (c.project_dir == place.root && (flags->all || c.status == "running"))
      list.push_back(Listing(home, c));
  if (flags->json) {
    Out(base::DumpJson(list, 2) + "\n");
    return 0;
  }
  Out("NAME\tTOOL\tSTATUS\n");
  for (const base::Json& c : list)
    Out(c["name"].get<std::string>() + "\t" + c["tool"].get<std::string>() + "\t" +
        c["status"].get<std::string>() + "\n");
  return 0;
}

// Prints the resolved options together with valid and error, and exits 0 even when the options are
// invalid.
int ConfigCmd(const Home& home, const Place& place, const std::vector<std::string>& args) {
  base::Result<Flags> flags = ParseFlags(args, {"--tool", "--json", "options"});
  if (!flags.ok()) return Usage(flags.error().message());
  base::Result<base::Json> config = home.Config();
  if (!config.ok()) return Fail("zorvane config: " + config.error().message());
  const std::string tool = flags->tool.empty() ? "claude" : flags->tool;
  Resolved r = Resolve(*config, place.root, tool, *flags, home.Knob("no-probe").has_value());
  base::Json doc = {{"schemaVersion", SchemaVersion(home)},
                    {"kind", "config"},
                    {"options", r.options},
                    {"valid", r.valid},
                    {"error", r.error}};
  Out(base::DumpJson(doc, 2) + "\n");
  return 0;
}

// Needs the word "list". With --json, the text is printed exactly as it is, so a knob file passes
// through unchanged. Otherwise each object entry's name is printed on its own line.
int ListCmd(const Home& home, const std::string& what, const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "list") return Usage(what + " takes the word list");
  base::Result<Flags> flags =
      ParseFlags(std::vector<std::string>(args.begin() + 1, args.end()), {"--json"});
  if (!flags.ok()) return Usage(flags.error().message());
  std::string text;
  if (what == "tools") {
    text = ToolsText(home);
  } else if (std::optional<std::string> file = home.Knob("features.json")) {
    text = *file;
  } else {
    text = base::DumpJson(DefaultFeatures(SchemaVersion(home)), 2) + "\n";
  }
  if (flags->json) {
    Out(text);
    return 0;
  }
  base::Result<base::Json> doc = base::ParseJson(text);
  if (doc.ok() && doc->is_object() && (*doc)["extensions"].is_array())
    for (const base::Json& e : (*doc)["extensions"])
      if (e.is_object()) Out(e.value("name", "") + "\n");
  return 0;
}

// Picks the first match in oldest-first order, and a later pick changes nothing once one is found.
// With --name, an exact container name is tried first, then a session name in this project. Then
// it takes the record's env and folder and execs the command, returning 127 if exec fails.
int ExecCmd(const Home& home, const Place& place, const std::vector<std::string>& args) {
  base::Result<Flags> flags = ParseFlags(args, {"--tool", "--name"});
  if (!flags.ok()) return Usage(flags.error().message());
  if (flags->rest.empty()) return Usage("exec needs a command after --");
  base::Result<std::vector<Container>> all = home.LoadAll();
  if (!all.ok()) return Fail("zorvane exec: " + all.error().message());
  const Container* found = nullptr;
  auto pick = [&](auto pred) {
    for (const Container& c : *all)
      if (found == nullptr && c.status == "running" && pred(c)) found = &c;
  };
  if (!flags->name.empty()) {
    pick([&](const Container& c) { return c.name == flags->name; });
    pick([&](const Container& c) {
      return c.project_dir == place.root && c.session_name == flags->name &&
             (flags->tool.empty() || c.tool == flags->tool);
    });
  } else {
    pick([&](const Container& c) {
      return c.project_dir == place.root && (flags->tool.empty() || c.tool == flags->tool);
    });
  }
  if (found == nullptr)
    return Fail(base::Sprintf("zorvane exec: no running container for name %q, tool %q",
                              flags->name, flags->tool));
  for (const auto& [k, v] : found->env) setenv(k.c_str(), v.c_str(), 1);
  if (chdir(found->dir.c_str()) != 0)
    return Fail(
        base::Sprintf("zorvane exec: %s: %s", found->dir, base::ErrnoError(errno).message()));
  std::vector<char*> argv;
  for (const std::string& s : flags->rest) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  std::fprintf(stderr, "zorvane exec: %s: %s\n", argv[0],
               base::ErrnoError(errno).message().c_str());
  return 127;
}

// The home folder is opened and every call is logged, even a call with no sub-command. A
// "fail/<sub>" knob, honoured only for a valid sub-command name, prints its text on stderr and
// exits 1. attach, stop, vellum, tools and features are handled before git runs; Locate runs only
// for the other sub-commands.
int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  base::Result<Home> home = Home::Open();
  if (!home.ok()) return Fail("zorvane: " + home.error().message());
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr)
    return Fail("zorvane: " + base::ErrnoError(errno).message());
  home->LogCall(cwd, args);
  if (args.empty()) return Usage("no sub-command");
  const std::string sub = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (std::optional<std::string> fail = home->Knob("fail/" + sub); fail && ValidName(sub)) {
    Err(*fail);
    return kExitFailed;
  }
  if (sub == "attach") return AttachCmd(*home, rest);
  if (sub == "stop") return StopCmd(*home, rest);
  // These sub-commands do nothing and exit 0, after the call has been logged.
  if (sub == "vellum" || sub == "vellum-next") return 0;
  if (sub == "tools" || sub == "features") return ListCmd(*home, sub, rest);
  const Place place = Locate(cwd);
  if (sub == "run" || sub == "continue") return RunCmd(*home, place, rest, sub == "continue");
  if (sub == "ps") return PsCmd(*home, place, rest);
  if (sub == "config") return ConfigCmd(*home, place, rest);
  if (sub == "exec") return ExecCmd(*home, place, rest);
  return Usage(base::Sprintf("unknown sub-command %q", sub));
}

}  // namespace
}  // namespace tv::zorvane

int main(int argc, char** argv) { return tv::zorvane::Main(argc, argv); }
