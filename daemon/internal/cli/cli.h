#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <streambuf>
#include <string>
#include <vector>

#include "base/error.h"

// Package cli is the command line of tessavine: the registry of top-level
// commands, the dispatcher and every command.
namespace tv::cli {

// Exit codes shared by every command.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNoDaemon = 3;

// Env is the process context every command's run receives.
struct Env {
  std::string version;
  std::string commit;
  std::string channel;
  std::istream* stdin_stream = nullptr;
  std::ostream* stdout_stream = nullptr;
  std::ostream* stderr_stream = nullptr;

  // input is stdin_stream, or an empty stream when there is none.
  std::istream& input() const;
};

// FdReader is a stream buffer over a file descriptor (the program's standard
// input) that keeps the error a read ended with, such as a folder or a
// closed descriptor given as input, where the standard streams lose it.
class FdReader final : public std::streambuf {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  const base::Error& error() const { return error_; }

 protected:
  int_type underflow() override;

 private:
  int fd_;
  char buf_[64 * 1024];
  base::Error error_;
};

// InputError is the read error that ended in, when its buffer is an FdReader
// that met one.
base::Error InputError(std::istream& in);

// Command is one top-level command.
struct Command {
  std::string name;
  std::string summary;
  std::function<int(const Env&, const std::vector<std::string>&)> run;
  bool hidden = false;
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
