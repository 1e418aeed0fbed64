#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apiclient/apiclient.h"
#include "base/context.h"
#include "base/error.h"
#include "base/flag.h"
#include "base/json.h"
#include "base/result.h"
#include "cli/cli.h"

// The framework every client command of the daemon shares: its flags, the
// connection, the one deadline, requests, error reports and output.
namespace tv::cli {

inline constexpr std::chrono::nanoseconds kDefaultClientTimeout = std::chrono::seconds(30);

// ClientOptions are the flags every client command takes.
struct ClientOptions {
  std::string home_dir;
  std::string addr;
  bool as_json = false;
  std::chrono::nanoseconds timeout = kDefaultClientTimeout;

  // Register adds -home-dir, -addr, -json and -timeout to fs.
  void Register(base::FlagSet& fs);
  // Connect makes the client for -addr, else for the daemon daemon.json
  // records. It contacts nobody.
  base::Result<apiclient::Client> Connect() const;
};

// StatePathText is the path of daemon.json for messages, or "the state
// file" when the data directory cannot be determined.
std::string StatePathText();

// PrepareClientFlags sets fs to write to env's standard error with the
// usage "Usage: tessavine <usage_line>", the summary and the flag listing,
// and adds the shared flags bound to options.
void PrepareClientFlags(base::FlagSet& fs, const Env& env, std::string usage_line,
                        std::string summary, ClientOptions& options);

// ClientCall is what a sub-command's run receives.
struct ClientCall {
  base::Context ctx;  // carries the command's one deadline
  apiclient::Client client;
  ClientOptions options;
  std::vector<std::string> args;  // positional arguments
  const Env* env = nullptr;

  // None, One and Two check the number of positional arguments.
  base::Error None() const;
  base::Result<std::string> One(std::string_view what) const;
  base::Result<std::pair<std::string, std::string>> Two(std::string_view first,
                                                        std::string_view second) const;
};

// ClientCommand is one sub-command of a group.
struct ClientCommand {
  std::string verb{};  // the group's name; empty for a top-level command
  std::string name{};
  std::vector<std::string> aliases{};
  std::string args{};  // synopsis of the positional arguments
  std::string summary{};
  std::function<void(base::FlagSet&)> setup{};  // adds the command's own flags
  std::function<base::Error(ClientCall&)> run{};

  std::string FullName() const;
  std::string UsageLine() const;
  std::string Listing() const;
  bool AnswersTo(std::string_view word) const;

  // Dispatch parses flags, connects, runs and reports; it gives the exit code.
  int Dispatch(const Env& env, std::span<const std::string> args) const;
};

int DispatchGroup(const Env& env, std::string_view verb, std::string_view summary,
                  std::span<const ClientCommand> commands, std::span<const std::string> args);
void WriteGroupUsage(std::ostream& w, std::string_view verb, std::string_view summary,
                     std::span<const ClientCommand> commands);

// TokenForExplicitAddr is the token sent to an address named with -addr:
// TESSAVINE_API_TOKEN when set, else daemon.json's token only when addr is
// the very address recorded there, else none. Another process listening on
// a loopback port must not receive the daemon's token.
std::string TokenForExplicitAddr(std::string_view addr);
bool IsLoopbackAddr(std::string_view addr);

// ParseInterspersed parses flags anywhere among the arguments; everything
// after the first "--" is positional as it stands.
base::Result<std::vector<std::string>> ParseInterspersed(base::FlagSet& fs,
                                                         std::span<const std::string> args);

// RequestJSON sends one request (payload encoded as JSON when given) and
// gives the body of a 2xx answer.
base::Result<std::string> RequestJSON(const base::Context& ctx, const apiclient::Client& client,
                                      std::string_view method, std::string_view path,
                                      const base::Json* payload = nullptr);
// RequestBody is RequestJSON with a body already encoded (none when absent).
base::Result<std::string> RequestBody(const base::Context& ctx, const apiclient::Client& client,
                                      std::string_view method, std::string_view path,
                                      std::optional<std::string> body);
// DecodePayload parses a daemon answer.
base::Result<base::Json> DecodePayload(std::string_view payload);

// The error values of client commands.
struct UsageError : base::Error::Node {};
struct UnreachableError : base::Error::Node {};
struct TimeoutError : base::Error::Node {
  std::string address;
};
struct BusySession {
  std::string id, title, state;
};
struct APIError : base::Error::Node {
  int status = 0;
  std::map<std::string, std::string> fields;  // ordered by byte value
  std::string reason;
  std::vector<BusySession> sessions;

  void WriteDetail(std::ostream& w) const;
};

base::Error MakeUsageError(std::string message);
base::Error MakeUnreachableError(std::string message);
base::Error MissingArgError(std::string_view what);
base::Error SurplusArgsError(std::span<const std::string> args);
// TransportError is a timeout when ctx has ended, else the daemon is unreachable.
base::Error TransportError(const base::Context& ctx, const apiclient::Client& client,
                           const base::Error& err);
base::Error NewAPIError(int status, std::string_view body);
// StatusText is the standard reason phrase of an HTTP status ("" when unknown).
std::string_view StatusText(int status);

// ReportError prints err and gives its exit code; fs (may be null) prints
// the usage after a usage error.
int ReportError(const Env& env, const base::FlagSet* fs, const base::Error& err);

// Inert replaces control and bidirectional-control characters and invalid
// bytes with U+FFFD, so daemon text cannot steer the terminal.
std::string Inert(std::string_view text);
// TableCell is Inert with line breaks and tabs as spaces, and "-" for blank.
std::string TableCell(std::string_view value);
// WriteTable aligns columns: each as wide as its widest cell (in code
// points) plus two; the last cell of a line is not padded.
void WriteTable(std::ostream& w, const std::vector<std::string>& header,
                const std::vector<std::vector<std::string>>& rows);

void WriteRaw(std::ostream& w, std::string_view payload);
std::string RawArray(std::span<const std::string> objects);
void WriteRawList(std::ostream& w, std::span<const std::string> objects);
void WriteRawEnvelope(std::ostream& w, std::string_view key, std::span<const std::string> objects);

}  // namespace tv::cli
