// The workstream command group, and the helpers the session commands share
// with it.

#include <memory>
#include <ostream>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/jsonutil.h"
#include "base/strings.h"
#include "cli/commands.h"
#include "cli/snapshot.h"

namespace tv::cli {

namespace {

constexpr std::string_view kWorkstreamGroupSummary = "Manage the workstreams of a project.";
// Help text for the -project flag on every sub-command that Target builds.
constexpr std::string_view kNarrowHelp = "narrow the lookup to this project (ID or name)";

// Used both by "workstream providers" and by create's fallback provider lookup.
std::string ProvidersPath(const APIProject& p) {
  return "/api/projects/" + p.id + "/workstream-providers";
}

// ResolveWorkstreamProvider gives the provider to create with: requested
// as typed when it is not blank, else the project's only creatable one.
base::Result<std::string> ResolveWorkstreamProvider(const ClientCall& call, const APIProject& p,
                                                    const std::string& requested) {
  // A requested provider is returned untrimmed; trimming only decides whether it counts as blank.
  if (!base::TrimSpace(requested).empty()) return requested;
  base::Result<std::string> answer = RequestJSON(call.ctx, call.client, "GET", ProvidersPath(p));
  if (!answer.ok()) return answer.error();
  base::Result<std::vector<ProviderDescriptor>> providers = DecodeProviders(*answer);
  if (!providers.ok()) return ResponseError(providers.error());
  // With exactly one provider its ID is used; with none there is a plain error; with two or more
  // there is a usage error listing each as "id (label)", since only the user can choose.
  if (providers->size() == 1) return (*providers)[0].id;
  if (providers->empty()) return base::Error::New("no workstream provider can create in this project");
  std::vector<std::string> offered;
  for (const ProviderDescriptor& d : *providers) {
    offered.push_back(base::Sprintf("%s (%s)", Inert(d.id), Inert(d.label)));
  }
  return MakeUsageError(base::Sprintf("-provider is required when a project offers several: %s",
                                      base::Join(offered, ", ")));
}

struct ListFlags {
  std::string project;
};

// Any error from call.None() ends the command before the tree is fetched.
base::Error WorkstreamList(ClientCall& call, const ListFlags& flags) {
  if (base::Error err = call.None()) return err;
  base::Result<Snapshot> snap = FetchSnapshot(call.ctx, call.client);
  if (!snap.ok()) return snap.error();
  // A blank project lists every project's workstreams; a named one that matches nothing fails
  // here.
  base::Result<std::vector<WorkstreamEntry>> entries = snap->Workstreams(flags.project);
  if (!entries.ok()) return entries.error();
  // JSON mode writes each workstream's raw text, so members this client does not decode still
  // reach the caller.
  if (call.options.as_json) {
    std::vector<std::string> raws;
    for (const WorkstreamEntry& e : *entries) raws.push_back(e.workstream->raw);
    WriteRawList(Out(call), raws);
    return {};
  }
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> failures;
  for (const WorkstreamEntry& e : *entries) {
    const APIWorkstream& w = *e.workstream;
    // Columns follow the header order given to WriteTable below; SESSIONS is the count of sessions
    // in the fetched tree.
    rows.push_back({w.id, w.name, e.project->name, w.effective, std::to_string(w.sessions.size()),
                    w.provider, w.strategy, w.working_dir});
    // Why a workstream is in error (a failed create, for one) is too long
    // for a cell: it follows the table, one line each.
    if (w.runtime_state == "error" && !base::TrimSpace(w.status_message).empty()) {
      // Only workstreams whose runtime state is "error" and whose message is not blank get a line;
      // TableCell keeps the message to one printable line.
      failures.push_back(base::Sprintf("%s (%s): %s\n", Inert(w.name), Inert(w.id),
                                       TableCell(w.status_message)));
    }
  }
  std::ostream& out = Out(call);
  WriteTable(out, {"ID", "NAME", "PROJECT", "STATE", "SESSIONS", "PROVIDER", "STRATEGY", "DIR"},
             rows);
  // A blank line separates the table from the failure lines, and only when there are any.
  if (!failures.empty()) out << '\n';
  for (const std::string& line : failures) out << line;
  return {};
}

base::Error WorkstreamProviders(ClientCall& call, const ListFlags& flags) {
  if (base::Error err = call.None()) return err;
  // Checked before any request, so a missing -project never reaches the daemon.
  if (base::TrimSpace(flags.project).empty()) return MissingArgError("-project");
  auto found = FindProjectArg(call, flags.project);
  if (!found.ok()) return found.error();
  base::Result<std::optional<std::string>> answer = GetOrPrint(call, ProvidersPath(*found->project));
  if (!answer.ok()) return answer.error();
  // An empty answer means GetOrPrint has already written the JSON, so there is nothing left to
  // render.
  if (!*answer) return {};
  base::Result<std::vector<ProviderDescriptor>> providers = DecodeProviders(**answer);
  if (!providers.ok()) return ResponseError(providers.error());
  std::vector<std::vector<std::string>> rows;
  for (const ProviderDescriptor& d : *providers) rows.push_back({d.id, d.label, d.state, d.reason});
  WriteTable(Out(call), {"ID", "LABEL", "STATE", "REASON"}, rows);
  return {};
}

struct CreateFlags {
  std::string project, provider, name, config;
};

// A bad -config is refused after the -project check but before the project is looked up or a
// provider resolved.
base::Error WorkstreamCreate(ClientCall& call, const CreateFlags& flags) {
  if (base::Error err = call.None()) return err;
  if (base::TrimSpace(flags.project).empty()) return MissingArgError("-project");
  base::Result<std::optional<std::string>> config = ParseConfigFlag(flags.config);
  if (!config.ok()) return config.error();
  auto found = FindProjectArg(call, flags.project);
  if (!found.ok()) return found.error();
  const APIProject& p = *found->project;
  base::Result<std::string> provider = ResolveWorkstreamProvider(call, p, flags.provider);
  if (!provider.ok()) return provider.error();
  base::Json fields = base::Json::object();
  // An empty name is sent as is; the flag help says the daemon then applies its name template.
  fields["name"] = flags.name;
  fields["providerId"] = *provider;
  base::Result<std::string> answer =
      RequestBody(call.ctx, call.client, "POST", "/api/projects/" + p.id + "/workstreams",
                  BodyWithConfig(fields, *config));
  if (!answer.ok()) return answer.error();
  if (call.options.as_json) {
    WriteRaw(Out(call), *answer);
    return {};
  }
  // Text mode decodes the answer only to print the new workstream's name and ID; the message
  // points the user elsewhere because creation goes on after the reply.
  base::Result<APIWorkstream> created = DecodeWorkstream(*answer);
  if (!created.ok()) return ResponseError(created.error());
  Out(call) << base::Sprintf("creating workstream %s (%s) in %s via %s\n", Inert(created->name),
                             Inert(created->id), Inert(p.name), Inert(*provider))
            << "follow it with \"tessavine workstream list\" or \"tessavine events\"\n";
  return {};
}

struct TargetFlags {
  std::string project, mode;
  bool keep_files = false, force = false;
};

base::Error WorkstreamRename(ClientCall& call, const TargetFlags& flags) {
  // Two yields the workstream reference and the new name, in that order.
  base::Result<std::pair<std::string, std::string>> args = call.Two("a workstream", "a new name");
  if (!args.ok()) return args.error();
  base::Result<FoundWorkstream> found = FindWorkstreamArg(call, args->first, flags.project);
  if (!found.ok()) return found.error();
  const APIWorkstream& w = *found->entry.workstream;
  base::Json body = base::Json::object();
  body["name"] = args->second;
  base::Result<std::string> answer =
      RequestJSON(call.ctx, call.client, "PATCH", WorkstreamPath(found->entry), &body);
  if (!answer.ok()) return answer.error();
  if (!call.options.as_json) {
    // The old name comes from the tree fetched before the PATCH.
    Out(call) << base::Sprintf("renamed workstream %s to %s (%s)\n", Inert(w.name), args->second,
                               Inert(w.id));
  }
  return {};
}

base::Error WorkstreamRemove(ClientCall& call, const TargetFlags& flags) {
  base::Result<std::string> ref = call.One("a workstream");
  if (!ref.ok()) return ref.error();
  base::Result<FoundWorkstream> found = FindWorkstreamArg(call, *ref, flags.project);
  if (!found.ok()) return found.error();
  const APIWorkstream& w = *found->entry.workstream;
  base::Json body = base::Json::object();
  // Both flags are always sent, false included.
  body["force"] = flags.force;
  body["keepFiles"] = flags.keep_files;
  base::Result<std::string> answer =
      RequestJSON(call.ctx, call.client, "DELETE", WorkstreamPath(found->entry), &body);
  if (!answer.ok()) return answer.error();
  if (!call.options.as_json) {
    Out(call) << base::Sprintf("removed workstream %s (%s)\n", Inert(w.name), Inert(w.id));
  }
  return {};
}

base::Error WorkstreamOpen(ClientCall& call, const TargetFlags& flags) {
  base::Result<std::string> ref = call.One("a workstream");
  if (!ref.ok()) return ref.error();
  base::Result<FoundWorkstream> found = FindWorkstreamArg(call, *ref, flags.project);
  if (!found.ok()) return found.error();
  const std::string path = WorkstreamPath(found->entry);
  base::Json body = base::Json::object();
  body["mode"] = flags.mode;
  // Without -mode the plain open route gets no body; with one, open-with gets {"mode": ...}.
  base::Result<std::string> answer =
      flags.mode.empty() ? RequestJSON(call.ctx, call.client, "POST", path + "/open")
                         : RequestJSON(call.ctx, call.client, "POST", path + "/open-with", &body);
  // Failures are annotated with the modes the fetched tree lists for this workstream.
  if (!answer.ok()) return OpenModeError(answer.error(), found->entry);
  if (call.options.as_json) {
    WriteRaw(Out(call), *answer);
    return {};
  }
  return WriteOpenResult(call, *answer, Inert(found->entry.workstream->name));
}

base::Error WorkstreamNote(ClientCall& call, const TargetFlags& flags) {
  base::Result<std::string> ref = call.One("a workstream");
  if (!ref.ok()) return ref.error();
  base::Result<FoundWorkstream> found = FindWorkstreamArg(call, *ref, flags.project);
  if (!found.ok()) return found.error();
  base::Result<std::string> answer =
      RequestJSON(call.ctx, call.client, "POST", WorkstreamPath(found->entry) + "/note");
  if (!answer.ok()) return answer.error();
  if (call.options.as_json) {
    WriteRaw(Out(call), *answer);
    return {};
  }
  base::Result<NoteResult> note = DecodeNoteResult(*answer);
  if (!note.ok()) return ResponseError(note.error());
  // The wording depends on whether the daemon reports that it created the notes file.
  Out(call) << base::Sprintf("%s %s\n", note->created ? "created and opened" : "opened",
                             Inert(note->path));
  return {};
}

base::Error WorkstreamClearStatus(ClientCall& call, const TargetFlags& flags) {
  base::Result<std::string> ref = call.One("a workstream");
  if (!ref.ok()) return ref.error();
  base::Result<FoundWorkstream> found = FindWorkstreamArg(call, *ref, flags.project);
  if (!found.ok()) return found.error();
  const APIWorkstream& w = *found->entry.workstream;
  base::Result<std::string> answer =
      RequestJSON(call.ctx, call.client, "DELETE", WorkstreamPath(found->entry) + "/status");
  if (!answer.ok()) return answer.error();
  if (!call.options.as_json) {
    Out(call) << base::Sprintf("cleared the status message on %s (%s)\n", Inert(w.name),
                               Inert(w.id));
  }
  return {};
}

// Target builds a sub-command that acts on one workstream named by its
// argument, with -project to narrow the lookup and more flags from extra.
ClientCommand Target(std::string name, std::vector<std::string> aliases, std::string args,
                     std::string summary,
                     base::Error (*run)(ClientCall&, const TargetFlags&),
                     std::function<void(base::FlagSet&, TargetFlags&)> extra = {}) {
  // setup binds flag pointers into *flags and run reads them later, so both lambdas share one
  // heap-held TargetFlags that outlives this function.
  auto flags = std::make_shared<TargetFlags>();
  return {.verb = "workstream", .name = std::move(name), .aliases = std::move(aliases),
          .args = std::move(args), .summary = std::move(summary),
          .setup = [flags, extra](base::FlagSet& fs) {
            fs.String(&flags->project, "project", "", std::string(kNarrowHelp));
            // extra adds command-specific flags to the same shared struct.
            if (extra) extra(fs, *flags);
          },
          .run = [flags, run](ClientCall& call) { return run(call, *flags); }};
}

}  // namespace

std::ostream& Out(const ClientCall& call) { return *call.env->stdout_stream; }

// Text mode hands the answer back for the caller to render; JSON mode writes it raw and returns an
// empty optional, which callers treat as done.
base::Result<std::optional<std::string>> GetOrPrint(const ClientCall& call,
                                                    const std::string& path) {
  base::Result<std::string> answer = RequestJSON(call.ctx, call.client, "GET", path);
  if (!answer.ok()) return answer.error();
  if (!call.options.as_json) return std::optional<std::string>(std::move(*answer));
  WriteRaw(Out(call), *answer);
  return std::optional<std::string>();
}

base::Error ResponseError(const base::Error& err) {
  return base::Errorf("decoding the daemon's response: %w", err);
}

std::string WorkstreamPath(const WorkstreamEntry& target) {
  return "/api/projects/" + target.project->id + "/workstreams/" + target.workstream->id;
}

// Trims first, so blank input means no config; valid JSON of any shape is kept as its trimmed
// text, leaving the shape to the daemon, and two values or broken JSON give a usage error.
base::Result<std::optional<std::string>> ParseConfigFlag(std::string_view raw) {
  std::string_view text = base::TrimSpace(raw);
  if (text.empty()) return std::optional<std::string>();
  if (!base::ParseJsonStrict(text).ok()) return MakeUsageError("-config is not valid JSON");
  return std::optional<std::string>(std::string(text));
}

// Splices the config in as the first member. For fields {"fresh":false}, rest is
// "\"fresh\":false}" and the result is {"config":X,"fresh":false}; for {} rest is "}" and the
// result is {"config":X}. This relies on DumpJson writing an object that starts with '{'.
std::string BodyWithConfig(const base::Json& fields, const std::optional<std::string>& config) {
  std::string body = base::DumpJson(fields);
  if (!config) return body;
  // The checked text goes in as written: a reparse could round numbers the
  // provider's schema reads exactly.
  std::string rest = body.substr(1);
  return "{\"config\":" + *config + (rest == "}" ? rest : "," + rest);
}

base::Error WriteOpenResult(const ClientCall& call, std::string_view payload,
                            std::string_view subject) {
  // The mode line is always printed; a URL line follows only when data is present, decodes and is
  // not empty, and a URL that fails to decode is skipped without an error.
  base::Result<OpenResult> result = DecodeOpenResult(payload);
  if (!result.ok()) return ResponseError(result.error());
  Out(call) << base::Sprintf("opened %s in mode %s\n", subject, Inert(result->mode));
  if (!result->data.empty()) {
    base::Result<std::string> url = DecodeURL(result->data);
    if (url.ok() && !url->empty()) Out(call) << Inert(*url) << "\n";
  }
  return {};
}

base::Error OpenModeError(const base::Error& cause, const WorkstreamEntry& target) {
  const std::vector<OpenMode>& modes = target.workstream->open_modes;
  // With no modes on offer, the cause gets a short note instead of an empty list.
  if (modes.empty()) return base::Errorf("%w (this workstream offers no open modes)", cause);
  std::vector<std::string> offered;
  for (const OpenMode& m : modes) offered.push_back(base::Sprintf("%s (%s)", Inert(m.id), Inert(m.label)));
  return base::Errorf("%w \u2014 modes on offer: %s", cause, base::Join(offered, ", "));
}

std::vector<ClientCommand> WorkstreamSubcommands() {
  // Each flag struct is shared by its sub-command's setup and run lambdas, as in Target.
  auto list = std::make_shared<ListFlags>();
  auto providers = std::make_shared<ListFlags>();
  auto create = std::make_shared<CreateFlags>();
  return {
      {.verb = "workstream", .name = "list",
       .summary = "List workstreams, across every project or within one",
       .setup = [list](base::FlagSet& fs) {
         fs.String(&list->project, "project", "", "only list this project's workstreams (ID or name)");
       },
       .run = [list](ClientCall& call) { return WorkstreamList(call, *list); }},
      {.verb = "workstream", .name = "providers",
       .summary = "List the workstream providers that can create in a project",
       .setup = [providers](base::FlagSet& fs) {
         fs.String(&providers->project, "project", "", "the project to ask about (ID or name); required");
       },
       .run = [providers](ClientCall& call) { return WorkstreamProviders(call, *providers); }},
      {.verb = "workstream", .name = "create",
       .summary = "Create a workstream in a project via a workstream provider",
       .setup = [create](base::FlagSet& fs) {
         fs.String(&create->project, "project", "", "the project to create in (ID or name); required");
         fs.String(&create->provider, "provider", "",
                   "workstream provider ID (optional when the project offers exactly one)");
         fs.String(&create->name, "name", "",
                   "workstream name (empty lets the daemon apply its name template)");
         fs.String(&create->config, "config", "",
                   "provider config as a JSON object, e.g. '{\"strategy\":\"worktree\"}'");
       },
       .run = [create](ClientCall& call) { return WorkstreamCreate(call, *create); }},
      Target("rename", {}, "<workstream> <new-name>",
             "Rename a workstream (names are unique within a project)", WorkstreamRename),
      Target("remove", {"delete"}, "<workstream>",
             "Remove a workstream and its sessions; a worktree or copy is deleted, uncommitted "
             "files too (-keep-files keeps it)",
             WorkstreamRemove,
             [](base::FlagSet& fs, TargetFlags& f) {
               fs.Bool(&f.keep_files, "keep-files", false,
                       "keep the working directory on disk (otherwise a worktree or copy is "
                       "deleted with its uncommitted and untracked files; the project folder "
                       "itself never is)");
               fs.Bool(&f.force, "force", false, "stop busy sessions and remove anyway");
             }),
      Target("open", {}, "<workstream>",
             "Open a workstream in one of the modes the daemon offers for it", WorkstreamOpen,
             [](base::FlagSet& fs, TargetFlags& f) {
               fs.String(&f.mode, "mode", "",
                         "open mode ID; empty uses the default open (a mode the daemon does not "
                         "offer is refused with the ones it does)");
             }),
      Target("note", {}, "<workstream>", "Open the workstream's NOTES.md (created on first use)",
             WorkstreamNote),
      Target("clear-status", {}, "<workstream>",
             "Discard the workstream's transient status message", WorkstreamClearStatus),
  };
}

Command WorkstreamCommand() {
  return {.name = "workstream", .summary = "List, create, rename, open and remove workstreams",
          .run = [](const Env& env, const std::vector<std::string>& args) {
            // The sub-command list, and so fresh flag structs, is built again on each run of the
            // group.
            return DispatchGroup(env, "workstream", kWorkstreamGroupSummary,
                                 WorkstreamSubcommands(), args);
          }};
}

}  // namespace tv::cli
