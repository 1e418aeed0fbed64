/*
 * Holds the machinery that client commands share: flag setup, connecting to a daemon,
 * argument-count checks, HTTP requests, error classification and terminal output. A
 * ClientCommand's Dispatch, reached directly or through DispatchGroup, parses flags with
 * ParseInterspersed, builds a client with ClientOptions::Connect, and passes run a ClientCall
 * carrying one deadline context. Any error goes to ReportError, which maps UsageError,
 * UnreachableError and APIError to exit codes and hints. RequestBody turns transport failures into
 * TimeoutError or UnreachableError and non-2xx answers into APIError. Daemon text shown in tables
 * and error details passes through Inert first.
 */
#include "cli/client.h"

#include <algorithm>
#include <optional>
#include <ostream>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/fs.h"
#include "base/ip.h"
#include "base/jsonutil.h"
#include "base/jsonwriter.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "cli/commands.h"
#include "daemonstate/daemonstate.h"
#include "persist/persist.h"

namespace tv::cli {

namespace {

// Gives the error a node of the concrete type T, so that base::As<T> in ReportError can later tell
// usage errors from unreachable ones.
template <typename T>
base::Error MakeTyped(std::string message) {
  auto node = std::make_shared<T>();
  node->message = std::move(message);
  return base::Error(std::move(node));
}

// SplitHostPort splits "host:port" and "[v6]:port"; false when addr is neither.
bool SplitHostPort(std::string_view addr, std::string_view* host, std::string_view* port) {
  // Bracketed form: "[::1]:8080" gives host "::1" and port "8080". A bracket with no "]:" after it
  // is rejected.
  if (addr.starts_with("[")) {
    size_t close = addr.find("]:");
    if (close == std::string_view::npos) return false;
    *host = addr.substr(1, close - 1);
    *port = addr.substr(close + 2);
  } else {
    // Unbracketed form splits at the last colon, so "localhost:7070" gives "localhost" and "7070".
    // "::1:80" fails because the host part still holds a colon.
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return false;
    *host = addr.substr(0, colon);
    if (base::Contains(*host, ":")) return false;  // an IPv6 literal needs brackets
    *port = addr.substr(colon + 1);
  }
  // "[::1]:80:81" fails here because its port "80:81" contains a colon.
  return !base::Contains(*port, ":") && !base::Contains(*port, "[") && !base::Contains(*port, "]");
}

// SubcommandUsage is the usage of one client command's flag set.
void SetClientUsage(base::FlagSet& fs, std::ostream& w, std::string usage_line,
                    std::string summary) {
  // The usage lambda captures fs and w by reference, so both must outlive every Usage call.
  // Dispatch keeps its flag set alive until it returns.
  fs.SetOutput(&w);
  fs.SetUsage([&fs, &w, usage_line = std::move(usage_line), summary = std::move(summary)] {
    w << base::Sprintf("Usage: tessavine %s\n\n%s\n\nFlags:\n", usage_line, summary);
    fs.PrintDefaults();
  });
}

}  // namespace

// Falls back to a generic phrase so messages still read well when daemonstate::Path fails.
std::string StatePathText() {
  base::Result<std::string> path = daemonstate::Path();
  return path.ok() ? *path : "the state file";
}

void PrepareClientFlags(base::FlagSet& fs, const Env& env, std::string usage_line,
                        std::string summary, ClientOptions& options) {
  // Usage and flag errors go to standard error, even when help was asked for.
  SetClientUsage(fs, *env.stderr_stream, std::move(usage_line), std::move(summary));
  options.Register(fs);
}

void ClientOptions::Register(base::FlagSet& fs) {
  // Empty defaults mean "not given". Connect only sets the home directory and bypasses discovery
  // when these values are non-empty.
  fs.String(&home_dir, "home-dir", "", "data directory (must match the running daemon's -home-dir)");
  fs.String(&addr, "addr", "", "daemon address as host:port, bypassing state-file discovery");
  fs.Bool(&as_json, "json", false, "print the daemon's JSON payload instead of a table");
  fs.Duration(&timeout, "timeout", kDefaultClientTimeout, "how long to wait for the daemon to answer");
}

base::Result<apiclient::Client> ClientOptions::Connect() const {
  // The home directory is set before any of the lookups below.
  if (!home_dir.empty()) persist::SetHomeDir(home_dir);
  if (!addr.empty()) {
    // An explicit address skips discovery entirely, and its token comes from TokenForExplicitAddr
    // rather than from the state file as a whole.
    apiclient::Client client = apiclient::New(addr, TokenForExplicitAddr(addr));
    // On this machine any user may listen on a port of any of its addresses:
    // whatever the token's source, or with none, neither it nor a body goes
    // to another user's listener, and nothing such a listener answers is
    // taken. The client vets each connection that ends up here, however the
    // address was written.
    client.SetPeerCheck(VetDaemonSocket);
    return client;
  }
  base::Result<std::pair<apiclient::Client, daemonstate::State>> found = ConnectRecorded();
  if (!found.ok()) {
    // Only ErrNotOurDaemon keeps its cause in the message. Any other discovery failure reads
    // simply as no daemon running. Both become UnreachableError, which ReportError turns into exit
    // code 3.
    if (base::Is(found.error(), ErrNotOurDaemon))
      return MakeUnreachableError(
          base::Sprintf("no daemon is running for %s (%v)", StatePathText(), found.error()));
    return MakeUnreachableError(base::Sprintf("no daemon is running for %s", StatePathText()));
  }
  return std::move(found->first);
}

std::string TokenForExplicitAddr(std::string_view addr) {
  // Whitespace around the variable is dropped, so a value of only spaces counts as unset. A
  // non-empty value wins for any address, loopback or not.
  std::string env(base::TrimSpace(base::Getenv("TESSAVINE_API_TOKEN")));
  if (!env.empty()) return env;
  // A non-loopback address never receives the recorded token; it gets only the environment token
  // or none.
  if (!IsLoopbackAddr(addr)) return "";
  base::Result<daemonstate::State> state = daemonstate::Read();
  // An unreadable state file means no token rather than an error; the request then goes out
  // without one.
  if (!state.ok()) return "";
  // Only the recorded daemon gets its token: any local process may listen
  // on another loopback port.
  std::string_view host, port, rec_host, rec_port;
  if (!SplitHostPort(addr, &host, &port) || !SplitHostPort(state->address, &rec_host, &rec_port))
    return "";
  if (port != rec_port || !base::EqualFold(host, rec_host)) return "";
  return state->token;
}

bool IsLoopbackAddr(std::string_view addr) {
  std::string_view host, port;
  if (!SplitHostPort(addr, &host, &port)) return false;
  return base::IsLoopbackHost(host);
}

base::Result<std::vector<std::string>> ParseInterspersed(base::FlagSet& fs,
                                                         std::span<const std::string> args) {
  std::vector<std::string> verbatim;
  // Only the first "--" splits the list; later ones stay in verbatim. For example, "a -json -- -x
  // --" parses "a -json" and keeps "-x --" as given.
  auto dashes = std::find(args.begin(), args.end(), "--");
  if (dashes != args.end()) verbatim.assign(dashes + 1, args.end());
  std::vector<std::string> rest(args.begin(), dashes);
  std::vector<std::string> positional;
  // Parse stops at the first non-flag word. The loop takes that word as positional and reparses
  // the rest, so "id -json" yields {"id"} with -json set. Each pass drops at least one word, so
  // the loop ends.
  while (true) {
    if (base::Error err = fs.Parse(rest)) return err;
    if (fs.NArg() == 0) break;
    positional.push_back(fs.Arg(0));
    rest.assign(fs.Args().begin() + 1, fs.Args().end());
  }
  // Words after "--" always come after every positional word found before it.
  positional.insert(positional.end(), verbatim.begin(), verbatim.end());
  return positional;
}

// ---- Commands and groups ----

std::string ClientCommand::FullName() const { return verb.empty() ? name : verb + " " + name; }

std::string ClientCommand::UsageLine() const {
  // For example, verb "session", name "rm" and args "<id>" give "session rm <id> [flags]".
  return FullName() + (args.empty() ? "" : " " + args) + " [flags]";
}

std::string ClientCommand::Listing() const {
  if (aliases.empty()) return name;
  // The alias text counts toward the column width that WriteGroupUsage computes.
  return name + " (" + base::Join(aliases, ", ") + ")";
}

bool ClientCommand::AnswersTo(std::string_view word) const {
  return word == name || std::find(aliases.begin(), aliases.end(), word) != aliases.end();
}

int ClientCommand::Dispatch(const Env& env, std::span<const std::string> argv) const {
  // Each dispatch gets a fresh flag set and options, so flag values never carry over between
  // calls.
  base::FlagSet fs(FullName());
  ClientOptions options;
  PrepareClientFlags(fs, env, UsageLine(), summary, options);
  if (setup) setup(fs);
  base::Result<std::vector<std::string>> positional = ParseInterspersed(fs, argv);
  // -h or -help ends with exit 0 after the flag set prints its usage; any other parse error gives
  // exit 2.
  if (!positional.ok()) return base::Is(positional.error(), base::ErrHelp) ? kExitOK : kExitUsage;
  base::Result<apiclient::Client> client = options.Connect();
  // The flag set is passed so that a usage-class error from Connect also prints the command's
  // usage.
  if (!client.ok()) return ReportError(env, &fs, client.error());
  // One timeout covers every request that run makes, since they all share ctx's deadline. cancel
  // releases the context once run returns.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), options.timeout);
  ClientCall call{ctx, std::move(*client), options, std::move(*positional), &env};
  base::Error err = run(call);
  cancel();
  if (err) return ReportError(env, &fs, err);
  return kExitOK;
}

int DispatchGroup(const Env& env, std::string_view verb, std::string_view summary,
                  std::span<const ClientCommand> commands, std::span<const std::string> args) {
  // An empty list or a help word prints the group usage to standard output with exit 0. An unknown
  // word instead goes to standard error with exit 2.
  if (args.empty() || args[0] == "-h" || args[0] == "help" || args[0] == "--help") {
    WriteGroupUsage(*env.stdout_stream, verb, summary, commands);
    return kExitOK;
  }
  for (const ClientCommand& c : commands) {
    // Commands are checked in order and the first whose name or alias matches wins. It receives
    // only the words after the subcommand.
    if (c.AnswersTo(args[0])) return c.Dispatch(env, args.subspan(1));
  }
  *env.stderr_stream << base::Sprintf("tessavine: unknown subcommand %q\n\n", args[0]);
  WriteGroupUsage(*env.stderr_stream, verb, summary, commands);
  return kExitUsage;
}

void WriteGroupUsage(std::ostream& w, std::string_view verb, std::string_view summary,
                     std::span<const ClientCommand> commands) {
  w << base::Sprintf("Usage: tessavine %s <command> [flags]\n\n%s\n\nCommands:\n", verb, summary);
  size_t width = 0;
  // The width comes from Listing, aliases included. "rm (remove)" is 11 characters, so summaries
  // start after 2 + 11 + 2 = 15 characters.
  for (const ClientCommand& c : commands) width = std::max(width, c.Listing().size());
  for (const ClientCommand& c : commands) {
    w << base::Sprintf("  %-*s  %s\n", static_cast<int>(width), c.Listing(), c.summary);
  }
  w << base::Sprintf("\nRun %q for command-specific flags.\n",
                     "tessavine " + std::string(verb) + " <command> -h");
}

// ---- Argument checks ----

base::Error MissingArgError(std::string_view what) {
  // For example, what = "session id" gives "session id is required", which ReportError treats as a
  // usage error.
  return MakeUsageError(base::Sprintf("%s is required", what));
}

base::Error SurplusArgsError(std::span<const std::string> args) {
  // Only the first surplus word is named; an empty span quotes an empty string.
  return MakeUsageError(base::Sprintf("unexpected argument %q", args.empty() ? "" : args[0]));
}

base::Error ClientCall::None() const { return args.empty() ? base::Error() : SurplusArgsError(args); }

base::Result<std::string> ClientCall::One(std::string_view what) const {
  if (args.empty()) return MissingArgError(what);
  // With args {"a", "b", "c"} the error names "b", the first word past the one expected.
  if (args.size() > 1) return SurplusArgsError(std::span(args).subspan(1));
  return args[0];
}

base::Result<std::pair<std::string, std::string>> ClientCall::Two(std::string_view first,
                                                                  std::string_view second) const {
  if (args.empty()) return MissingArgError(first);
  if (args.size() == 1) return MissingArgError(second);
  // The first two words are accepted, so the error names the third.
  if (args.size() > 2) return SurplusArgsError(std::span(args).subspan(2));
  return std::pair{args[0], args[1]};
}

// ---- Requests ----

base::Result<std::string> RequestJSON(const base::Context& ctx, const apiclient::Client& client,
                                      std::string_view method, std::string_view path,
                                      const base::Json* payload) {
  std::optional<std::string> body;
  // A null payload sends no body at all, which differs from sending an empty one.
  if (payload != nullptr) body = base::DumpJson(*payload);
  return RequestBody(ctx, client, method, path, std::move(body));
}

base::Result<std::string> RequestBody(const base::Context& ctx, const apiclient::Client& client,
                                      std::string_view method, std::string_view path,
                                      std::optional<std::string> body) {
  base::Result<std::unique_ptr<apiclient::Response>> resp = client.Do(ctx, method, path, body);
  // Failures before any answer never become APIError; TransportError decides between timeout and
  // unreachable.
  if (!resp.ok()) return TransportError(ctx, client, resp.error());
  base::Result<std::string> data = (*resp)->ReadAll();
  // %w keeps the read error as a cause, so base::Is can still match it.
  if (!data.ok()) return base::Errorf("reading the response to %s %s: %w", method, path, data.error());
  int status = (*resp)->status();
  // Any 2xx answer returns its raw body, even an empty one. Every other status, 3xx included,
  // becomes an APIError.
  if (status >= 200 && status <= 299) return std::move(*data);
  return NewAPIError(status, *data);
}

base::Result<base::Json> DecodePayload(std::string_view payload) {
  base::Result<base::Json> j = base::ParseJson(payload);
  if (!j.ok()) return base::Errorf("decoding the daemon's response: %w", j.error());
  return j;
}

base::Error TransportError(const base::Context& ctx, const apiclient::Client& client,
                           const base::Error& err) {
  // The context is checked first, so an expired deadline reads as a timeout whatever transport
  // error it caused. The context error is attached as a cause.
  if (base::Error done = ctx.Err()) {
    auto node = std::make_shared<TimeoutError>();
    node->address = client.base_url;
    node->message = base::Sprintf(
        "the daemon at %s did not answer in time (%v); retry with a longer --timeout",
        client.base_url, done);
    node->causes.push_back(done.shared_node());
    return base::Error(std::move(node));
  }
  // A listener that is not ours gets its own wording with the cause. Both cases are
  // UnreachableError and so give exit code 3.
  if (base::Is(err, ErrNotOurListener))
    return MakeUnreachableError(
        base::Sprintf("no daemon is running at %s (%v)", client.base_url, err));
  return MakeUnreachableError(base::Sprintf("cannot reach the daemon at %s: %v", client.base_url, err));
}

base::Error MakeUsageError(std::string message) { return MakeTyped<UsageError>(std::move(message)); }

base::Error MakeUnreachableError(std::string message) {
  return MakeTyped<UnreachableError>(std::move(message));
}

namespace {

// ReadErrorBody copies the daemon's error body into e; false when the body
// is not that object (then nothing of it counts).
bool ReadErrorBody(std::string_view body, APIError& e) {
  // Any wrong type returns false with e untouched, since results go into the local got and are
  // copied to e only at the end.
  base::Result<base::Json> j = base::ParseJson(body);
  if (!j.ok() || !j->is_object()) return false;
  auto text = [](const base::Json& v, std::string* out) {
    // A JSON null counts as absent and leaves the target string empty.
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    *out = v.get<std::string>();
    return true;
  };
  APIError got;
  for (const auto& [key, v] : j->items()) {
    // Unknown keys are ignored, so extra members in the body never cause a failure.
    if (key == "error") {
      if (!text(v, &got.message)) return false;
    } else if (key == "reason") {
      if (!text(v, &got.reason)) return false;
    } else if (key == "fields") {
      if (v.is_null()) continue;
      if (!v.is_object()) return false;
      for (const auto& [name, problem] : v.items()) {
        if (!text(problem, &got.fields[name])) return false;
      }
    } else if (key == "sessions") {
      if (v.is_null()) continue;
      if (!v.is_array()) return false;
      for (const base::Json& s : v) {
        BusySession busy;
        // A null entry is kept as an empty BusySession, so the list length matches the daemon's
        // array.
        if (s.is_null()) {
          got.sessions.push_back(busy);
          continue;
        }
        if (!s.is_object()) return false;
        // Missing keys leave empty strings; only a present key with a non-string, non-null value
        // rejects the body.
        if (s.contains("id") && !text(s["id"], &busy.id)) return false;
        if (s.contains("title") && !text(s["title"], &busy.title)) return false;
        if (s.contains("state") && !text(s["state"], &busy.state)) return false;
        got.sessions.push_back(std::move(busy));
      }
    }
  }
  e.message = std::move(got.message);
  e.fields = std::move(got.fields);
  e.reason = std::move(got.reason);
  e.sessions = std::move(got.sessions);
  return true;
}

}  // namespace

base::Error NewAPIError(int status, std::string_view body) {
  auto node = std::make_shared<APIError>();
  node->status = status;
  // The return value is ignored on purpose: a body that is not the error object just leaves
  // message empty.
  ReadErrorBody(body, *node);
  if (node->message.empty()) {
    // An empty message falls back to the status line, so 409 gives "the daemon answered 409
    // Conflict".
    node->message = base::Sprintf("the daemon answered %d %s", status, StatusText(status));
  }
  return base::Error(std::move(node));
}

void APIError::WriteDetail(std::ostream& w) const {
  // The map prints field problems sorted by name, and both parts go through Inert.
  for (const auto& [name, problem] : fields) {
    w << base::Sprintf("  %s: %s\n", Inert(name), Inert(problem));
  }
  // Busy sessions are listed only for reason "sessionsRunning". A session with a blank title shows
  // its id instead.
  if (reason == "sessionsRunning") {
    for (const BusySession& s : sessions) {
      const std::string& label = base::TrimSpace(s.title).empty() ? s.id : s.title;
      w << base::Sprintf("  %s (%s)\n", Inert(label), Inert(s.state));
    }
    w << "tessavine: retry with --force to stop them and remove anyway\n";
  }
  if (status == 401) {
    // The recorded token goes to no other address (TokenForExplicitAddr):
    // say so, since another spelling of the same address gets none.
    w << "tessavine: the daemon rejected the API token; daemon.json's token goes only to the "
         "exact address recorded there, so with any other --addr set TESSAVINE_API_TOKEN to the "
         "daemon's token\n";
  }
}

int ReportError(const Env& env, const base::FlagSet* fs, const base::Error& err) {
  std::ostream& w = *env.stderr_stream;
  // A usage error prints its message and a blank line, then the command's usage when fs is given,
  // and gives exit 2.
  if (base::As<UsageError>(err) != nullptr) {
    w << base::Sprintf("tessavine: %v\n\n", err);
    if (fs != nullptr) fs->Usage();
    return kExitUsage;
  }
  w << base::Sprintf("tessavine: %v\n", err);
  // Unreachable errors add hints about starting a daemon or matching -home-dir, and give exit 3. A
  // TimeoutError is neither and falls through to exit 1 with its own message.
  if (base::As<UnreachableError>(err) != nullptr) {
    w << "tessavine: start a daemon with \"tessavine serve\", or name a running one with --addr "
         "host:port\n"
         "tessavine: a daemon started with a different -home-dir publishes its own state file; "
         "pass that -home-dir\n";
    return kExitNoDaemon;
  }
  // API errors print their detail lines after the message and give exit 1.
  if (const APIError* api = base::As<APIError>(err)) api->WriteDetail(w);
  return kExitFailed;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // Unlisted codes give an empty phrase.
    default: return "";
  }
}

// ---- Output ----

std::string Inert(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto [r, size] = base::DecodeRune(text);
    // Catches the bidirectional formatting marks: U+061C, U+200E and U+200F, the embeddings and
    // overrides U+202A to U+202E, and the isolates U+2066 to U+2069.
    bool bidi = r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
                (r >= 0x2066 && r <= 0x2069);
    // The C0 controls, tab and newline included, plus DEL and the C1 range. Inert therefore turns
    // a newline into U+FFFD, which is why TableCell maps line breaks to spaces first.
    bool control = r <= 0x1F || (r >= 0x7F && r <= 0x9F);
    if (control || bidi) r = base::kRuneError;
    base::EncodeRune(out, r);  // an invalid byte decodes as U+FFFD already
    text.remove_prefix(size);
  }
  return out;
}

std::string TableCell(std::string_view value) {
  std::string flat(value);
  // Tab, CR and LF become spaces before Inert, so "a\nb" shows as "a b" rather than with U+FFFD.
  // Other control bytes are still replaced.
  std::replace_if(flat.begin(), flat.end(), [](char c) { return c == '\t' || c == '\r' || c == '\n'; }, ' ');
  std::string cell = Inert(flat);
  // An empty or whitespace-only cell becomes "-", so no column shows a blank.
  if (base::TrimSpace(cell).empty()) return "-";
  return cell;
}

void WriteTable(std::ostream& w, const std::vector<std::string>& header,
                const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::vector<std::string>> lines;
  lines.reserve(rows.size() + 1);
  // Header cells are used as given; only row cells pass through TableCell.
  lines.push_back(header);
  for (const auto& row : rows) {
    std::vector<std::string> cells;
    cells.reserve(row.size());
    for (const std::string& v : row) cells.push_back(TableCell(v));
    lines.push_back(std::move(cells));
  }
  // A cell followed by another sets its column's width; the last is not padded.
  std::vector<size_t> widths;
  for (const auto& line : lines) {
    // Rows may differ in length; widths grows as needed, and a line's last cell never sets a
    // width.
    for (size_t i = 0; i + 1 < line.size(); ++i) {
      if (widths.size() <= i) widths.resize(i + 1, 0);
      // Width counts code points, not display columns, so wide characters can still misalign.
      widths[i] = std::max(widths[i], base::RuneCount(line[i]));
    }
  }
  std::string out;
  for (const auto& line : lines) {
    for (size_t i = 0; i < line.size(); ++i) {
      out += line[i];
      // With widths[0] = 5 and cell "abc", this appends 5 - 3 + 2 = 4 spaces. The width is at
      // least the cell's count because every non-last cell helped set it.
      if (i + 1 < line.size()) out.append(widths[i] - base::RuneCount(line[i]) + 2, ' ');
    }
    out += '\n';
  }
  w << out;
  // The table is built whole, written once and then flushed.
  w.flush();
}

void WriteRaw(std::ostream& w, std::string_view payload) {
  while (payload.ends_with('\n')) payload.remove_suffix(1);
  if (payload.empty()) return;
  w << payload << '\n';
}

std::string RawArray(std::span<const std::string> objects) {
  std::string out = "[";
  for (size_t i = 0; i < objects.size(); ++i) {
    if (i > 0) out += ',';
    // Each object is trimmed and joined with commas but not checked as JSON. An empty span gives
    // "[]".
    out += base::TrimSpace(objects[i]);
  }
  return out + "]";
}

void WriteRawList(std::ostream& w, std::span<const std::string> objects) {
  w << RawArray(objects) << '\n';
}

void WriteRawEnvelope(std::ostream& w, std::string_view key, std::span<const std::string> objects) {
  std::string out = "{";
  // The key is escaped as a JSON string, so key "sessions" with objects {"a"} and {"b"} writes
  // {"sessions":[{"a"},{"b"}]} and a newline.
  base::AppendJsonString(out, key);
  w << out << ':' << RawArray(objects) << "}\n";
}

}  // namespace tv::cli
