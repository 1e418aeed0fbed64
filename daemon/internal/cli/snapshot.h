#pragma once

#include <iosfwd>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/result.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "cli/client.h"

// What the project, workstream and session commands share: one decoded copy
// of the daemon's project tree per command run, the lookups that turn a name
// or an ID into a record, and the helpers the command groups call.
namespace tv::cli {

struct OpenMode {
  std::string id;
  std::string label;
};

// The records of GET /api/projects. Each keeps its object's JSON text
// exactly as the daemon sent it (raw), keys no field names included.
struct SessionFields {
  std::string id, title, agent, provider, state;
};
struct APISession : SessionFields {
  std::string raw;
};

struct WorkstreamFields {
  std::string id, name, provider, strategy_id, strategy, branch, working_dir, state,
      runtime_state, effective, status_message;
  std::vector<OpenMode> open_modes;
  bool materialized = false;
  std::vector<APISession> sessions;
};
struct APIWorkstream : WorkstreamFields {
  std::string raw;
};

struct ProjectFields {
  std::string id, name, path;
  bool git_backed = false;
  std::string state, effective;
  std::vector<APIWorkstream> workstreams;
};
struct APIProject : ProjectFields {
  std::string raw;
};

// DecodeProject, DecodeWorkstream and DecodeSession read one object (or
// null) as the daemon writes it; the error names a syntax fault or a member
// of the wrong type. Every level keeps its own raw text.
base::Result<APIProject> DecodeProject(std::string_view text);
base::Result<APIWorkstream> DecodeWorkstream(std::string_view text);
base::Result<APISession> DecodeSession(std::string_view text);

// Entries point into the Snapshot they came from and live no longer.
struct WorkstreamEntry {
  const APIProject* project = nullptr;
  const APIWorkstream* workstream = nullptr;
};
struct SessionEntry {
  const APIProject* project = nullptr;
  const APIWorkstream* workstream = nullptr;
  const APISession* session = nullptr;
};

// Snapshot is the daemon's project tree as one command run read it; it is
// never changed after decoding.
struct Snapshot {
  std::vector<APIProject> projects;
  std::string raw;  // the whole answer body

  // FindProject resolves ref among the projects (ResolveRef).
  base::Result<const APIProject*> FindProject(std::string_view ref) const;
  // Workstreams lists the workstreams of the project project_ref names, or
  // of every project when it is empty, in snapshot order.
  base::Result<std::vector<WorkstreamEntry>> Workstreams(std::string_view project_ref) const;
  // Sessions lists the sessions in scope: Workstreams(project_ref), narrowed
  // to the one workstream_ref names when it is not empty.
  base::Result<std::vector<SessionEntry>> Sessions(std::string_view project_ref,
                                                   std::string_view workstream_ref) const;
  base::Result<WorkstreamEntry> FindWorkstream(std::string_view ref,
                                               std::string_view project_ref) const;
  base::Result<SessionEntry> FindSession(std::string_view ref, std::string_view project_ref,
                                         std::string_view workstream_ref) const;
};

// DecodeSnapshot reads the body of GET /api/projects.
base::Result<Snapshot> DecodeSnapshot(std::string body);
// FetchSnapshot asks the daemon GET /api/projects (every call asks anew):
// the request's errors unchanged, "decoding GET /api/projects: ..." for a
// body that is not the tree.
base::Result<Snapshot> FetchSnapshot(const base::Context& ctx, const apiclient::Client& client);

// FindWorkstreamIn resolves ref among candidates by workstream ID or name.
base::Result<WorkstreamEntry> FindWorkstreamIn(std::span<const WorkstreamEntry> candidates,
                                               std::string_view ref);

// ResolveRef picks the candidate whose ID is ref (wherever it stands), else
// the one whose name is ref; both comparisons exact. A blank ref is a usage
// error; no match or several name matches are ordinary errors.
// identify(candidate) gives its ID and its name.
template <typename T, typename Identify>
base::Result<const T*> ResolveRef(std::string_view kind, std::string_view ref,
                                  std::span<const T> candidates, Identify identify) {
  if (base::TrimSpace(ref).empty()) return MissingArgError("a " + std::string(kind));
  const T* named = nullptr;
  std::vector<std::string> ids;
  for (const T& c : candidates) {
    auto [id, name] = identify(c);
    if (id == ref) return &c;
    if (name == ref) {
      named = &c;
      ids.emplace_back(id);
    }
  }
  if (ids.size() == 1) return named;
  if (ids.size() > 1) {
    return base::Errorf("%d %ss are named %q (%s) \u2014 name one by ID", ids.size(), kind, ref,
                        base::Join(ids, ", "));
  }
  return base::Errorf(
      "no %s matches %q \u2014 run \"tessavine %s list\" to see the ones the daemon knows", kind,
      ref, kind);
}

// FoundProject is a project found by reference, with its snapshot.
struct FoundProject {
  Snapshot snap;
  const APIProject* project = nullptr;
};
// FindProjectArg fetches a snapshot and finds the project ref names.
base::Result<FoundProject> FindProjectArg(const ClientCall& call, std::string_view ref);

// FoundWorkstream is a workstream found by reference, with the snapshot its
// entry points into (moving the snapshot keeps the entry valid).
struct FoundWorkstream {
  Snapshot snap;
  WorkstreamEntry entry;
};
// FindWorkstreamArg fetches a snapshot and finds ref in the scope of
// project_ref.
base::Result<FoundWorkstream> FindWorkstreamArg(const ClientCall& call, std::string_view ref,
                                                std::string_view project_ref);

// WorkstreamPath is "/api/projects/<project>/workstreams/<workstream>".
std::string WorkstreamPath(const WorkstreamEntry& target);
// SessionPath is WorkstreamPath followed by "/sessions/<session>".
std::string SessionPath(const SessionEntry& target);
// SessionLabel is the session's title made inert, or its ID when the title
// is blank.
std::string SessionLabel(const SessionEntry& target);

// ParseConfigFlag trims a -config value: nullopt when empty, the trimmed
// text when it is one JSON value, else the usage error "-config is not
// valid JSON".
base::Result<std::optional<std::string>> ParseConfigFlag(std::string_view raw);
// BodyWithConfig encodes fields and puts "config": config (already checked
// JSON, kept as written) first, where a sorted key order places it.
std::string BodyWithConfig(const base::Json& fields, const std::optional<std::string>& config);

// WriteOpenResult prints "opened <subject> in mode <mode>" for an open
// answer, and the URL of its data on a line of its own when there is one.
base::Error WriteOpenResult(const ClientCall& call, std::string_view payload,
                            std::string_view subject);
// OpenModeError wraps the failure of opening target with the modes it offers.
base::Error OpenModeError(const base::Error& cause, const WorkstreamEntry& target);

Command ProjectCommand();
Command ProviderCommand();
Command WorkstreamCommand();
Command SessionCommand();

// The sub-command tables of the groups, in usage order.
std::vector<ClientCommand> ProjectSubcommands();
std::vector<ClientCommand> ProviderSubcommands();
std::vector<ClientCommand> WorkstreamSubcommands();
std::vector<ClientCommand> SessionSubcommands();

// ProviderDescriptor is one provider of GET /api/providers or of a
// project's workstream providers; capabilities maps each key to its value's
// JSON text as sent.
struct ProviderDescriptor {
  std::string id, label, state, reason;
  std::map<std::string, std::string> capabilities;
};
base::Result<std::vector<ProviderDescriptor>> DecodeProviders(std::string_view text);

// SessionSchemas is one provider's entry of a workstream's session schemas.
struct SessionSchemas {
  std::string provider_id, label;
  struct Option {
    std::string id, label;
  };
  std::vector<Option> options;
};
base::Result<std::vector<SessionSchemas>> DecodeSessionSchemas(std::string_view text);

// OpenResult is the answer of an open request; data stays JSON text.
struct OpenResult {
  std::string mode, data;
};
base::Result<OpenResult> DecodeOpenResult(std::string_view text);
// NoteResult is the answer of opening a workstream's notes.
struct NoteResult {
  std::string path;
  bool created = false;
};
base::Result<NoteResult> DecodeNoteResult(std::string_view text);
// DecodeURL reads the "url" member of an object.
base::Result<std::string> DecodeURL(std::string_view text);

// GetOrPrint sends GET path: with -json it prints the answer as it came
// and gives nullopt, else it gives the answer's text to decode.
base::Result<std::optional<std::string>> GetOrPrint(const ClientCall& call,
                                                    const std::string& path);
// ResponseError is "decoding the daemon's response: <err>".
base::Error ResponseError(const base::Error& err);
// Out is the command's standard output.
std::ostream& Out(const ClientCall& call);

// EnabledCapabilities renders capabilities by key: "key" for true,
// "key=value" for other values (outer quotes dropped), nothing for false,
// null and empty values.
std::vector<std::string> EnabledCapabilities(const std::map<std::string, std::string>& caps);

// ResolveSessionOption picks the provider and option of a new session
// among the ones target offers, filtered by the requested ones (empty: any).
base::Result<std::pair<std::string, std::string>> ResolveSessionOption(
    const ClientCall& call, const WorkstreamEntry& target, std::string_view requested_provider,
    std::string_view requested_option);
// DescribeOffered is " — on offer: " and every provider/option pair, or ""
// when nothing is offered.
std::string DescribeOffered(std::span<const SessionSchemas> offered);

}  // namespace tv::cli
