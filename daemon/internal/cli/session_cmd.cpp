// The session command group.

#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <tuple>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "cli/commands.h"
#include "cli/snapshot.h"

namespace tv::cli {

namespace {

// Implements the CLI's "session" command group. Each sub-command fetches a snapshot from the
// daemon, resolves the workstream or session its arguments name, and sends one HTTP request to
// that entity's path. It then prints either the daemon's raw JSON (with -json) or a short human
// line. Scoped and SessionAction build the ClientCommand entries and keep each flag struct behind
// a shared_ptr, so the setup closure that registers flags and the run closure that reads them see
// the same object; setup must therefore run before run. SessionRestart and SessionOpen wrap the
// closures SessionAction returns to add flags, and ResolveSessionOption picks the provider and
// option used to create a session.
constexpr std::string_view kSessionGroupSummary = "Manage the agent sessions inside a workstream.";
// What prompt reads of standard input at most; the daemon takes far less,
// but an endless pipe must not grow this process without bound.
constexpr size_t kMaxPromptInput = 1 << 20;

// ScopeFlags narrow every lookup of a sub-command.
struct ScopeFlags {
  // Empty unless the flag is given; the lookup helpers receive them as they are, empty or not.
  std::string project, workstream;

  // Clears both fields first, so a value left on this object from an earlier parse cannot leak
  // into a new one.
  void Register(base::FlagSet& fs) {
    project.clear();
    workstream.clear();
    fs.String(&project, "project", "", "narrow the lookup to this project (ID or name)");
    fs.String(&workstream, "workstream", "", "narrow the lookup to this workstream (ID or name)");
  }
};

// FoundSession is one session found by reference, with the snapshot its
// entry points into.
struct FoundSession {
  Snapshot snap;
  SessionEntry entry;
};

// Fetches a fresh snapshot on every call and resolves ref inside it, narrowed by the scope flags.
// A fetch or lookup error is returned unchanged. The snapshot is moved into the result together
// with the entry, because the entry is read through pointers such as entry.session.
base::Result<FoundSession> FindSessionArg(const ClientCall& call, std::string_view ref,
                                          const ScopeFlags& scope) {
  base::Result<Snapshot> snap = FetchSnapshot(call.ctx, call.client);
  if (!snap.ok()) return snap.error();
  base::Result<SessionEntry> entry = snap->FindSession(ref, scope.project, scope.workstream);
  if (!entry.ok()) return entry.error();
  return FoundSession{std::move(*snap), *entry};
}

// Send sends method to path with body (none when null) and drops the answer.
base::Error Send(const ClientCall& call, std::string_view method, const std::string& path,
                 const base::Json* body = nullptr) {
  // Only success or failure matters here. The answer's body is thrown away, so every command built
  // on Send prints nothing with -json; the tests expect "" from start -json and stop -json.
  base::Result<std::string> answer = RequestJSON(call.ctx, call.client, method, path, body);
  return answer.ok() ? base::Error() : answer.error();
}

// call.None() rejects any positional argument, so "session list x" is a usage error before any
// request is made.
base::Error SessionList(ClientCall& call, const ScopeFlags& scope) {
  if (base::Error err = call.None()) return err;
  base::Result<Snapshot> snap = FetchSnapshot(call.ctx, call.client);
  if (!snap.ok()) return snap.error();
  base::Result<std::vector<SessionEntry>> entries = snap->Sessions(scope.project, scope.workstream);
  if (!entries.ok()) return entries.error();
  // With -json, each session's raw JSON is written exactly as the daemon sent it, including fields
  // this code does not model. No match gives "[]".
  if (call.options.as_json) {
    std::vector<std::string> raws;
    for (const SessionEntry& e : *entries) raws.push_back(e.session->raw);
    WriteRawList(Out(call), raws);
    return {};
  }
  std::vector<std::vector<std::string>> rows;
  for (const SessionEntry& e : *entries) {
    const APISession& s = *e.session;
    rows.push_back({s.id, s.title, s.agent, s.state, e.workstream->name, e.project->name});
  }
  WriteTable(Out(call), {"ID", "TITLE", "AGENT", "STATE", "WORKSTREAM", "PROJECT"}, rows);
  return {};
}

// The daemon route that lists the providers and options a workstream offers for new sessions.
std::string SchemasPath(const WorkstreamEntry& target) {
  return WorkstreamPath(target) + "/session-schemas";
}

// WriteWhyNoAgent follows an empty list of agents with the reason each
// session provider gives for being unavailable (the local one names the
// programs it looked for on the daemon's PATH).
base::Error WriteWhyNoAgent(ClientCall& call) {
  // Fetches every provider and keeps only those that are not "available" and give a non-blank
  // reason. A provider's label is used when set, and its ID otherwise.
  base::Result<std::string> answer = RequestJSON(call.ctx, call.client, "GET", "/api/providers");
  if (!answer.ok()) return answer.error();
  base::Result<std::vector<ProviderDescriptor>> providers = DecodeProviders(*answer);
  if (!providers.ok()) return ResponseError(providers.error());
  std::vector<std::string> lines;
  for (const ProviderDescriptor& p : *providers) {
    if (p.state == "available" || base::TrimSpace(p.reason).empty()) continue;
    lines.push_back(base::Sprintf("%s: %s\n", TableCell(p.label.empty() ? p.id : p.label),
                                  TableCell(p.reason)));
  }
  std::ostream& out = Out(call);
  // The blank line separating the reasons from the table is written only when there is at least
  // one reason. An all-available list prints nothing more.
  if (!lines.empty()) out << '\n';
  for (const std::string& line : lines) out << line;
  return {};
}

// -workstream is required, and its absence is reported before any request. -project only narrows
// the workstream lookup.
base::Error SessionAgents(ClientCall& call, const ScopeFlags& scope) {
  if (base::Error err = call.None()) return err;
  if (base::TrimSpace(scope.workstream).empty()) return MissingArgError("-workstream");
  base::Result<FoundWorkstream> found = FindWorkstreamArg(call, scope.workstream, scope.project);
  if (!found.ok()) return found.error();
  base::Result<std::optional<std::string>> answer = GetOrPrint(call, SchemasPath(found->entry));
  if (!answer.ok()) return answer.error();
  // An empty optional means GetOrPrint has already dealt with the answer, as in the -json case,
  // where the tests see only the daemon's text. Nothing more is printed then, not even the
  // unavailability reasons.
  if (!*answer) return {};
  base::Result<std::vector<SessionSchemas>> schemas = DecodeSessionSchemas(**answer);
  if (!schemas.ok()) return ResponseError(schemas.error());
  std::vector<std::vector<std::string>> rows;
  // Each provider's options are flattened into one row apiece. The same option ID offered by two
  // providers therefore appears on two rows, told apart by the PROVIDER column.
  for (const SessionSchemas& p : *schemas) {
    for (const SessionSchemas::Option& o : p.options) {
      rows.push_back({o.id, o.label, p.provider_id, p.label});
    }
  }
  WriteTable(Out(call), {"AGENT", "LABEL", "PROVIDER", "PROVIDER LABEL"}, rows);
  // Reasons are looked up only when no provider offered any option. A failure here is returned
  // after the empty table has already been written.
  if (rows.empty()) return WriteWhyNoAgent(call);
  return {};
}

struct NewFlags {
  ScopeFlags scope;
  std::string agent, provider, config;
};

// Checks run in a fixed order. A missing -workstream and a malformed -config are reported as usage
// errors before the workstream lookup or any other request. A config the parser returns as absent,
// such as "   " in the tests, leaves the body without a config field.
base::Error SessionNew(ClientCall& call, const NewFlags& flags) {
  if (base::Error err = call.None()) return err;
  if (base::TrimSpace(flags.scope.workstream).empty()) return MissingArgError("-workstream");
  base::Result<std::optional<std::string>> config = ParseConfigFlag(flags.config);
  if (!config.ok()) return config.error();
  base::Result<FoundWorkstream> found = FindWorkstreamArg(call, flags.scope.workstream, flags.scope.project);
  if (!found.ok()) return found.error();
  // Can fail as a usage error when several options match, or as a plain error when none match; see
  // ResolveSessionOption.
  base::Result<std::pair<std::string, std::string>> choice =
      ResolveSessionOption(call, found->entry, flags.provider, flags.agent);
  if (!choice.ok()) return choice.error();
  const auto& [provider, option] = *choice;
  base::Json fields = base::Json::object();
  fields["optionId"] = option;
  fields["providerId"] = provider;
  // The daemon answers with a placeholder for the session being started, for example
  // {"id":"starting-1","state":"starting"} in the tests. -json prints it verbatim.
  base::Result<std::string> answer =
      RequestBody(call.ctx, call.client, "POST", WorkstreamPath(found->entry) + "/sessions",
                  BodyWithConfig(fields, *config));
  if (!answer.ok()) return answer.error();
  if (call.options.as_json) {
    WriteRaw(Out(call), *answer);
    return {};
  }
  // Names from the daemon go through Inert before they are printed. The ones the user typed are
  // checked against the daemon's list first.
  Out(call) << base::Sprintf("creating a %s session in %s via %s\n", Inert(option),
                             Inert(found->entry.workstream->name), Inert(provider))
            << "follow it with \"tessavine session list\" or \"tessavine events\"\n";
  return {};
}

using Action = std::function<base::Error(ClientCall&, const SessionEntry&)>;

// SessionAction builds a sub-command that resolves the one session its
// argument names and runs action on it; verbed, when not empty, is the word
// of the line printed after success.
ClientCommand SessionAction(std::string name, std::string summary, std::string verbed,
                            Action action) {
  // A single ScopeFlags object is shared by the setup lambda, which registers the flags, and the
  // run lambda, which reads them after parsing.
  auto scope = std::make_shared<ScopeFlags>();
  return {.verb = "session", .name = std::move(name), .args = "<session>",
          .summary = std::move(summary),
          .setup = [scope](base::FlagSet& fs) { scope->Register(fs); },
          .run = [scope, verbed = std::move(verbed), action = std::move(action)](ClientCall& call) {
            // Exactly one positional argument, the session reference. Zero or two is a usage error
            // raised before the lookup.
            base::Result<std::string> ref = call.One("a session");
            if (!ref.ok()) return ref.error();
            base::Result<FoundSession> found = FindSessionArg(call, *ref, *scope);
            if (!found.ok()) return found.error();
            // The action runs before the success line. If the action fails, the line is never
            // printed and its error is returned.
            if (base::Error err = action(call, found->entry)) return err;
            // An empty verbed, as used by open, prints no line. -json also suppresses the line, so
            // stdout holds only what the action wrote.
            if (!verbed.empty() && !call.options.as_json) {
              Out(call) << base::Sprintf("%s session %s (%s)\n", verbed, SessionLabel(found->entry),
                                         Inert(found->entry.session->id));
            }
            return base::Error();
          }};
}

// Wraps SessionAction twice over. Setup adds -config and -fresh after the scope flags, and run
// parses -config before the session is looked up.
ClientCommand SessionRestart() {
  struct Flags {
    std::string config;
    bool fresh = false;
    // Filled by the run wrapper below and read by the action. It is empty when -config is omitted
    // or parses as absent.
    std::optional<std::string> parsed;
  };
  auto flags = std::make_shared<Flags>();
  ClientCommand c = SessionAction(
      "restart", "Start a session again, optionally with new settings", "restarting",
      [flags](ClientCall& call, const SessionEntry& target) -> base::Error {
        base::Json fields = base::Json::object();
        // Always sent, as false when -fresh is absent; the tests expect {"fresh":false}. The
        // body's keys come out in sorted order, so config precedes fresh when both are present.
        fields["fresh"] = flags->fresh;
        base::Result<std::string> answer =
            RequestBody(call.ctx, call.client, "POST", SessionPath(target) + "/restart",
                        BodyWithConfig(fields, flags->parsed));
        if (!answer.ok()) return answer.error();
        // Without -json the daemon's answer is dropped, and SessionAction prints "restarting
        // session …" instead.
        if (call.options.as_json) WriteRaw(Out(call), *answer);
        return {};
      });
  // Replaces setup but still calls the original, so -project and -workstream stay registered
  // alongside the new flags.
  c.setup = [flags, scope_setup = c.setup](base::FlagSet& fs) {
    scope_setup(fs);
    fs.String(&flags->config, "config", "",
              "the session's settings as a JSON object (the create form's fields); omitted, the "
              "ones it was last started with");
    fs.Bool(&flags->fresh, "fresh", false,
            "start a new conversation instead of continuing the last one (required while another "
            "session of the same agent works in its directory)");
  };
  // A malformed -config is a usage error before anything else is looked at.
  c.run = [flags, resolve = c.run](ClientCall& call) {
    // Running this before resolve makes "restart nobody -config {" fail as a usage error without
    // any request, even though the session does not exist.
    base::Result<std::optional<std::string>> parsed = ParseConfigFlag(flags->config);
    if (!parsed.ok()) return parsed.error();
    // The action can only see the parsed value through the shared Flags, so it is stored there
    // before the lookup and action run.
    flags->parsed = *parsed;
    return resolve(call);
  };
  return c;
}

ClientCommand SessionOpen() {
  // Shared between the setup lambda that binds -mode and the action that sends it.
  auto mode = std::make_shared<std::string>();
  ClientCommand c = SessionAction(
      "open", "Open a terminal attached to a session", "",
      [mode](ClientCall& call, const SessionEntry& target) -> base::Error {
        base::Json body = base::Json::object();
        // The field is always sent, even when empty; "session open s-1" posts {"mode":""}.
        body["mode"] = *mode;
        base::Result<std::string> answer =
            RequestJSON(call.ctx, call.client, "POST", SessionPath(target) + "/open", &body);
        if (!answer.ok()) return answer.error();
        if (call.options.as_json) {
          WriteRaw(Out(call), *answer);
          return {};
        }
        // The non-JSON output comes from WriteOpenResult. In the tests it is the label and mode,
        // followed by the URL from the answer's data.
        return WriteOpenResult(call, *answer, SessionLabel(target));
      });
  c.setup = [mode, scope_setup = c.setup](base::FlagSet& fs) {
    scope_setup(fs);
    fs.String(mode.get(), "mode", "", "open mode ID; empty uses the terminal");
  };
  return c;
}

ClientCommand SessionRemove() {
  // A plain DELETE on the session path. "delete" is registered as an alias and appears in
  // parentheses in the group's usage.
  ClientCommand c = SessionAction(
      "remove", "Remove a session in any state (it is torn down, not stopped)", "removed",
      [](ClientCall& call, const SessionEntry& target) {
        return Send(call, "DELETE", SessionPath(target));
      });
  c.aliases = {"delete"};
  return c;
}

// ReadPrompt reads standard input to its end, at most kMaxPromptInput bytes.
base::Result<std::string> ReadPrompt(std::istream& in) {
  // Reads 64 KiB at a time and appends whatever arrived before checking for errors. The loop keeps
  // going while the size is at most the limit, so text can grow one chunk past it before it is
  // rejected. For example, 1,048,577 bytes fill 16 chunks (exactly the limit), the 17th read gets
  // 1 byte and hits EOF, and the size check below fails.
  std::string text;
  char buf[64 * 1024];
  while (text.size() <= kMaxPromptInput) {
    in.read(buf, sizeof buf);
    text.append(buf, static_cast<size_t>(in.gcount()));
    // Read failures, such as a directory or a closed descriptor on stdin, are reported with this
    // prefix before anything is sent. The tests expect "reading the prompt from stdin: read
    // /dev/stdin: is a directory".
    if (base::Error err = InputError(in)) return base::Errorf("reading the prompt from stdin: %w", err);
    if (in.bad()) {
      return base::Errorf("reading the prompt from stdin: %w", base::Error::New("read error"));
    }
    // Stops on end of input, or on a read that returned nothing, so that a stream giving no bytes
    // without setting EOF cannot spin the loop.
    if (in.eof() || in.gcount() == 0) break;
  }
  // The daemon's own words for a text past its limit.
  if (text.size() > kMaxPromptInput) return base::Error::New("text is too large");
  return text;
}

base::Error SessionPrompt(ClientCall& call, const ScopeFlags& scope) {
  // args[0] is the session reference and the remaining words form the text, so there is no
  // None/One/Two arity check here.
  if (call.args.empty()) return MissingArgError("a session");
  // Words are joined with single spaces: "hello" "world" gives "hello world". When any words are
  // given, stdin is never read.
  std::string text =
      base::Join(std::span<const std::string>(call.args).subspan(1), " ");
  if (text.empty()) {
    base::Result<std::string> input = ReadPrompt(call.env->input());
    if (!input.ok()) return input.error();
    // Only trailing CR and LF are stripped, and leading spaces are kept: "  line one\nline
    // two\r\n\n" becomes "  line one\nline two".
    text = std::string(base::TrimRight(*input, "\r\n"));
  }
  // Whitespace-only text is refused before the session lookup, so nothing reaches the daemon. A
  // single " " argument is non-empty, skips stdin, and is refused here.
  if (base::TrimSpace(text).empty()) {
    return MissingArgError("prompt text (as arguments or on stdin)");
  }
  base::Result<FoundSession> found = FindSessionArg(call, call.args[0], scope);
  if (!found.ok()) return found.error();
  base::Json body = base::Json::object();
  body["text"] = text;
  if (base::Error err = Send(call, "POST", SessionPath(found->entry) + "/prompt", &body)) return err;
  if (!call.options.as_json) {
    // RuneCount counts code points, not bytes; "café" is 4 characters but 5 bytes in UTF-8.
    Out(call) << base::Sprintf("sent %d characters to session %s (%s)\n", base::RuneCount(text),
                               SessionLabel(found->entry), Inert(found->entry.session->id));
  }
  return {};
}

base::Error SessionKey(ClientCall& call, const ScopeFlags& scope) {
  // Exactly two positional arguments. The key name is forwarded unchecked, and a refusal from the
  // daemon, such as an unknown key, is returned as its error.
  base::Result<std::pair<std::string, std::string>> args = call.Two("a session", "a key");
  if (!args.ok()) return args.error();
  base::Result<FoundSession> found = FindSessionArg(call, args->first, scope);
  if (!found.ok()) return found.error();
  base::Json body = base::Json::object();
  body["key"] = args->second;  // the daemon judges the name
  if (base::Error err = Send(call, "POST", SessionPath(found->entry) + "/key", &body)) return err;
  if (!call.options.as_json) {
    Out(call) << base::Sprintf("sent %s to session %s (%s)\n", args->second,
                               SessionLabel(found->entry), Inert(found->entry.session->id));
  }
  return {};
}

struct RenameFlags {
  ScopeFlags scope;
  bool clear = false;
};

base::Error SessionRename(ClientCall& call, const RenameFlags& flags) {
  std::string ref, title;
  // -clear changes the arity: one argument (the session) instead of two. "rename -clear a b" is a
  // usage error.
  if (flags.clear) {
    base::Result<std::string> one = call.One("a session");
    if (!one.ok()) return one.error();
    ref = *one;
  } else {
    base::Result<std::pair<std::string, std::string>> two = call.Two("a session", "a new title");
    if (!two.ok()) return two.error();
    std::tie(ref, title) = *two;
  }
  base::Result<FoundSession> found = FindSessionArg(call, ref, flags.scope);
  if (!found.ok()) return found.error();
  // The success lines show the session ID rather than its label. The new title is printed as the
  // user typed it.
  const std::string id = Inert(found->entry.session->id);
  if (flags.clear) {
    // Clearing deletes the title sub-resource. Renaming instead PATCHes the session itself with a
    // title field.
    if (base::Error err = Send(call, "DELETE", SessionPath(found->entry) + "/title")) return err;
    if (!call.options.as_json) Out(call) << base::Sprintf("cleared the name of session %s\n", id);
    return {};
  }
  base::Json body = base::Json::object();
  body["title"] = title;
  if (base::Error err = Send(call, "PATCH", SessionPath(found->entry), &body)) return err;
  if (!call.options.as_json) Out(call) << base::Sprintf("renamed session %s to %s\n", id, title);
  return {};
}

// Scoped builds a sub-command whose flags are the scope flags and more.
template <typename Flags>
ClientCommand Scoped(std::string name, std::string args, std::string summary,
                     base::Error (*run)(ClientCall&, const Flags&),
                     std::function<void(base::FlagSet&, Flags&)> extra = {}) {
  // One Flags object per sub-command, shared by the setup and run closures, with the same pattern
  // as SessionAction.
  auto flags = std::make_shared<Flags>();
  return {.verb = "session", .name = std::move(name), .args = std::move(args),
          .summary = std::move(summary),
          .setup = [flags, extra](base::FlagSet& fs) {
            // ScopeFlags registers itself. Any other Flags type must have a member named scope,
            // which registers the scope flags before extra adds its own.
            if constexpr (std::is_same_v<Flags, ScopeFlags>) {
              flags->Register(fs);
            } else {
              flags->scope.Register(fs);
            }
            if (extra) extra(fs, *flags);
          },
          .run = [flags, run](ClientCall& call) { return run(call, *flags); }};
}

}  // namespace

// Built from the workstream path plus the session ID. In the tests, project proj-a, workstream
// ws-1 and session s-1 give /api/projects/proj-a/workstreams/ws-1/sessions/s-1.
std::string SessionPath(const SessionEntry& target) {
  return WorkstreamPath({target.project, target.workstream}) + "/sessions/" + target.session->id;
}

std::string SessionLabel(const SessionEntry& target) {
  const APISession& s = *target.session;
  // A blank or all-space title falls back to the ID: session s-2 with title "  " is shown as
  // "s-2". Either value goes through Inert.
  return Inert(base::TrimSpace(s.title).empty() ? s.id : s.title);
}

// Lists every offered pair as provider/option, ignoring any filter, so an error can show what was
// actually available. With nothing offered it returns "", so the message simply ends.
std::string DescribeOffered(std::span<const SessionSchemas> offered) {
  std::vector<std::string> pairs;
  for (const SessionSchemas& p : offered) {
    for (const SessionSchemas::Option& o : p.options) pairs.push_back(p.provider_id + "/" + o.id);
  }
  if (pairs.empty()) return "";
  return " \u2014 on offer: " + Inert(base::Join(pairs, ", "));
}

base::Result<std::pair<std::string, std::string>> ResolveSessionOption(
    const ClientCall& call, const WorkstreamEntry& target, std::string_view requested_provider,
    std::string_view requested_option) {
  // The schemas are fetched on every call, not taken from the snapshot.
  base::Result<std::string> answer = RequestJSON(call.ctx, call.client, "GET", SchemasPath(target));
  if (!answer.ok()) return answer.error();
  base::Result<std::vector<SessionSchemas>> offered = DecodeSessionSchemas(*answer);
  if (!offered.ok()) return ResponseError(offered.error());
  struct Candidate {
    std::string provider, option, label;
  };
  std::vector<Candidate> candidates;
  for (const SessionSchemas& p : *offered) {
    // An empty requested provider or option matches everything. Both filters together select the
    // pairs that match both.
    if (!requested_provider.empty() && p.provider_id != requested_provider) continue;
    for (const SessionSchemas::Option& o : p.options) {
      if (!requested_option.empty() && o.id != requested_option) continue;
      candidates.push_back({p.provider_id, o.id, o.label});
    }
  }
  // Exactly one match is chosen even when no flag was given, so -agent is optional when a
  // workstream offers a single option.
  if (candidates.size() == 1) return std::pair(candidates[0].provider, candidates[0].option);
  // Several matches are a usage error that lists them all. For example, one option ID offered by
  // two providers with only -agent given yields two candidates; adding -provider narrows it to
  // one.
  if (candidates.size() > 1) {
    std::vector<std::string> listed;
    for (const Candidate& c : candidates) {
      listed.push_back(base::Sprintf("%s/%s (%s)", Inert(c.provider), Inert(c.option), Inert(c.label)));
    }
    return MakeUsageError(base::Sprintf("-agent is required when a workstream offers several: %s",
                                        base::Join(listed, ", ")));
  }
  // With no match, a named option gets an error listing everything offered. Otherwise the generic
  // message is used, which also covers a -provider that matched nothing.
  if (!requested_option.empty()) {
    return base::Errorf("no session option %q is offered in this workstream%s", requested_option,
                        DescribeOffered(*offered));
  }
  return base::Error::New(
      "no provider offers a session in this workstream (a session provider reports itself "
      "unavailable when its agent CLI is not installed)");
}

std::vector<ClientCommand> SessionSubcommands() {
  // The order of this list is the order shown in the group's usage, which the tests check.
  return {
      Scoped<ScopeFlags>("list", "", "List sessions, across every workstream or within one",
                         SessionList),
      Scoped<ScopeFlags>("agents", "", "List the session options (agents) a workstream offers",
                         SessionAgents),
      Scoped<NewFlags>("new", "", "Create a session in a workstream with a chosen agent", SessionNew,
                       [](base::FlagSet& fs, NewFlags& f) {
                         fs.String(&f.agent, "agent", "",
                                   "session option ID (optional when the workstream offers exactly one)");
                         fs.String(&f.provider, "provider", "",
                                   "session provider ID (only needed when two providers offer the "
                                   "same option ID)");
                         fs.String(&f.config, "config", "",
                                   "launch config as a JSON object, e.g. '{\"model\":\"opus\"}'");
                       }),
      SessionAction("start", "Start a stopped session", "started",
                    [](ClientCall& call, const SessionEntry& target) {
                      // Start, like remove, relies on Send, so it prints only SessionAction's
                      // "started" line, and nothing at all with -json.
                      return Send(call, "POST", SessionPath(target) + "/start");
                    }),
      SessionAction("stop", "Stop a running session (it can be started again)", "stopped",
                    [](ClientCall& call, const SessionEntry& target) {
                      // An agent that does not quit holds the answer for the
                      // stop's whole grace: say what is going on meanwhile.
                      if (!call.options.as_json) {
                        // Printed and flushed before the request, so the user sees it while the
                        // daemon waits. SessionAction adds "stopped …" afterwards, and -json
                        // suppresses both lines.
                        Out(call) << base::Sprintf("stopping session %s (%s)\u2026\n",
                                                   SessionLabel(target), Inert(target.session->id))
                                  << std::flush;
                      }
                      return Send(call, "POST", SessionPath(target) + "/stop");
                    }),
      SessionRestart(),
      Scoped<ScopeFlags>("prompt", "<session> [text...]",
                         "Type a line of text into a session (reads stdin when no text is given)",
                         SessionPrompt),
      Scoped<ScopeFlags>("key", "<session> <key>",
                         "Send one key to a session (up/down/left/right/enter/escape/tab)",
                         SessionKey),
      SessionOpen(),
      Scoped<RenameFlags>("rename", "<session> <new-title>",
                          "Rename a session, or -clear to restore the provider's own name",
                          SessionRename,
                          [](base::FlagSet& fs, RenameFlags& f) {
                            fs.Bool(&f.clear, "clear", false,
                                    "drop the custom name and use the provider's again");
                          }),
      SessionRemove(),
  };
}

Command SessionCommand() {
  return {.name = "session", .summary = "List, create, control, prompt, rename and remove sessions",
          .run = [](const Env& env, const std::vector<std::string>& args) {
            // SessionSubcommands is called on each run, so every invocation gets new flag structs
            // with no state from earlier runs.
            return DispatchGroup(env, "session", kSessionGroupSummary, SessionSubcommands(), args);
          }};
}

}  // namespace tv::cli
