#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

// Package cli is the command line of tessavine: the registry of top-level
// commands, the dispatcher and every command.
namespace tv::cli {

// Exit codes shared by every command.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNoDaemon = 3;

// Env is the process context every command's Run receives.
struct Env {
  std::string Version;
  std::string Commit;
  std::string Channel;
  std::istream* Stdin = nullptr;
  std::ostream* Stdout = nullptr;
  std::ostream* Stderr = nullptr;

  // stdin is Stdin, or an empty stream when there is none.
  std::istream& stdin() const;
};

// Command is one top-level command.
struct Command {
  std::string Name;
  std::string Summary;
  std::function<int(const Env&, const std::vector<std::string>&)> Run;
  bool Hidden = false;
};

// Register adds c to the registry, replacing an earlier command of its name.
void Register(Command c);
// Registry is the table of top-level commands, filled with the built-in
// commands on first use.
const std::map<std::string, Command>& Registry();

// Dispatch runs the command named by args[0] and returns the exit code.
int Dispatch(const Env& env, const std::vector<std::string>& args);

// WriteUsage writes the top-level usage text.
void WriteUsage(std::ostream& w);

}  // namespace tv::cli
