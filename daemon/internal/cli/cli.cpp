/*
 * Keeps the table of commands, sends each invocation to the right one and prints the top-level
 * usage. The registry is a function-local map, filled with the built-in commands once, on the
 * first call to Register or Registry. Dispatch handles help and version itself, then hands the
 * remaining arguments to the named command. FdReader buffers reads from a file descriptor and
 * keeps the first read error, which InputError returns for streams backed by one.
 */
#include "cli/cli.h"

#include <unistd.h>

#include <cerrno>
#include <istream>
#include <mutex>
#include <ostream>
#include <sstream>

#include "base/format.h"
#include "cli/agent_cmd.h"
#include "cli/commands.h"
#include "cli/events.h"
#include "cli/settings_cmd.h"
#include "cli/snapshot.h"

namespace tv::cli {

namespace {

// Built on first call, so it does not depend on the order of static initialization.
std::map<std::string, Command>& MutableRegistry() {
  static std::map<std::string, Command> registry;
  return registry;
}

// The built-in commands, each defined in its own file. Entered directly:
// Register would re-enter the once-flag that runs this.
void RegisterBuiltins() {
  // Assigning through operator[] lets a later entry with the same name replace an earlier one.
  for (Command c : {BridgeCommand(), EnsureRunningCommand(), ServeCommand(), StatusCommand(),
                    StopCommand(), UpdateCommand(), VersionCommand()}) MutableRegistry()[c.name] = std::move(c);

  // The client commands of the event feed, the settings and the agent catalog.
  for (Command c : {EventsCommand(), SettingsCommand(), ConfigCommand(), AgentCommand()})
    MutableRegistry()[c.name] = std::move(c);
  // The client commands of projects, providers, workstreams and sessions.
  for (Command c : {ProjectCommand(), ProviderCommand(), SessionCommand(), WorkstreamCommand()})
    MutableRegistry()[c.name] = std::move(c);
}

// call_once registers the built-ins exactly once, even if several threads make the first call
// together. Register runs after it, so a registered command can replace a built-in of the same
// name.
void EnsureBuiltins() {
  static std::once_flag once;
  std::call_once(once, RegisterBuiltins);
}

}  // namespace

// Serves what is left in the buffer first. Once an error is stored, it returns EOF without reading
// again. A read interrupted by EINTR is retried, a read of zero bytes is EOF, and any other
// failure stores the wrapped errno and ends the stream. Each refill restarts at the front of buf_.
FdReader::int_type FdReader::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (error_) return traits_type::eof();
  for (;;) {
    ssize_t n = ::read(fd_, buf_, sizeof buf_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error_ = base::Errorf("read /dev/stdin: %w", base::ErrnoError(errno));
    if (n <= 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(*gptr());
  }
}

// Only FdReader-backed streams can report an error; any other stream yields an empty Error.
base::Error InputError(std::istream& in) {
  auto* reader = dynamic_cast<FdReader*>(in.rdbuf());
  return reader != nullptr ? reader->error() : base::Error();
}

// With no stdin stream set, every caller shares one empty stream, so reads hit EOF at once.
std::istream& Env::input() const {
  if (stdin_stream != nullptr) return *stdin_stream;
  static std::istringstream empty;
  return empty;
}

void Register(Command c) {
  EnsureBuiltins();
  std::string name = c.name;
  MutableRegistry()[name] = std::move(c);
}

const std::map<std::string, Command>& Registry() {
  EnsureBuiltins();
  return MutableRegistry();
}

// Only the first argument is checked for help or version, so in "<command> -h" the -h goes to the
// command. An unknown name prints the error and usage to stderr and exits with the usage code.
int Dispatch(const Env& env, const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "-h" || args[0] == "help" || args[0] == "--help") {
    WriteUsage(*env.stdout_stream);
    return kExitOK;
  }
  if (args[0] == "-version" || args[0] == "--version") {
    *env.stdout_stream << env.version << "\n";
    return kExitOK;
  }
  const auto& registry = Registry();
  if (auto it = registry.find(args[0]); it != registry.end()) {
    return it->second.run(env, std::vector<std::string>(args.begin() + 1, args.end()));
  }
  *env.stderr_stream << base::Sprintf("tessavine: unknown command %q\n\n", args[0]);
  WriteUsage(*env.stderr_stream);
  return kExitUsage;
}

void WriteUsage(std::ostream& w) {
  w << "Tessavine — a lightweight control plane for AI-assisted development.\n\n"
       "Usage:\n  tessavine <command> [flags]\n\nCommands:\n";
  // The map keeps names in ascending byte order.
  int width = 0;
  for (const auto& [name, c] : Registry()) {
    if (!c.hidden) width = std::max(width, static_cast<int>(name.size()));
  }
  for (const auto& [name, c] : Registry()) {
    if (!c.hidden) w << base::Sprintf("  %-*s  %s\n", width, name, c.summary);
  }
  w << "\nFlags:\n  --version   Print the version and exit\n  -h, --help  Show this help\n\n"
       "Run \"tessavine <command> -h\" for command-specific flags.\n";
}

}  // namespace tv::cli
