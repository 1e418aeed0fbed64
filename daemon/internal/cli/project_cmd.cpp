// The project and provider command groups.

#include <memory>
#include <ostream>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "cli/commands.h"
#include "cli/snapshot.h"

namespace tv::cli {

namespace {

constexpr std::string_view kProjectGroupSummary = "Manage the projects the daemon tracks.";
constexpr std::string_view kProviderGroupSummary = "Inspect the providers the daemon has registered.";

// Takes no arguments, so an extra one is a usage error. With -json the snapshot's raw text is
// written out. Otherwise there is one row per project with its workstream count, and an empty tree
// still prints the header row.
base::Error ProjectList(ClientCall& call) {
  if (base::Error err = call.None()) return err;
  base::Result<Snapshot> snap = FetchSnapshot(call.ctx, call.client);
  if (!snap.ok()) return snap.error();
  if (call.options.as_json) {
    WriteRaw(Out(call), snap->raw);
    return {};
  }
  std::vector<std::vector<std::string>> rows;
  for (const APIProject& p : snap->projects) {
    rows.push_back({p.id, p.name, p.effective, std::to_string(p.workstreams.size()), p.path});
  }
  WriteTable(Out(call), {"ID", "NAME", "STATE", "WORKSTREAMS", "PATH"}, rows);
  return {};
}

// name comes from the -name flag and is sent untrimmed, as the empty string when it is not given.
// The path is sent as typed, so what gets printed is the name, ID and path from the daemon's
// answer, not the arguments. A refusal comes back as RequestJSON's error, and an answer that does
// not decode becomes a ResponseError.
base::Error ProjectAdd(ClientCall& call, const std::string& name) {
  base::Result<std::string> path = call.One("a directory path");
  if (!path.ok()) return path.error();
  base::Json body = base::Json::object();
  body["name"] = name;
  body["path"] = *path;
  base::Result<std::string> answer = RequestJSON(call.ctx, call.client, "POST", "/api/projects", &body);
  if (!answer.ok()) return answer.error();
  if (call.options.as_json) {
    WriteRaw(Out(call), *answer);
    return {};
  }
  base::Result<APIProject> added = DecodeProject(*answer);
  if (!added.ok()) return ResponseError(added.error());
  Out(call) << base::Sprintf("added project %s (%s) at %s\n", Inert(added->name), Inert(added->id),
                             Inert(added->path));
  return {};
}

base::Error ProjectRename(ClientCall& call) {
  // Both arguments are required, so a lone project is a usage error. The project is looked up by
  // ID or name in a fresh snapshot, and the PATCH always names it by ID. The printed old name
  // comes from that snapshot, while the new one is printed exactly as given.
  base::Result<std::pair<std::string, std::string>> args = call.Two("a project", "a new name");
  if (!args.ok()) return args.error();
  auto found = FindProjectArg(call, args->first);
  if (!found.ok()) return found.error();
  const APIProject& p = *found->project;
  base::Json body = base::Json::object();
  body["name"] = args->second;
  base::Result<std::string> answer =
      RequestJSON(call.ctx, call.client, "PATCH", "/api/projects/" + p.id, &body);
  if (!answer.ok()) return answer.error();
  if (!call.options.as_json) {
    Out(call) << base::Sprintf("renamed project %s to %s (%s)\n", Inert(p.name), args->second,
                               Inert(p.id));
  }
  return {};
}

base::Error ProjectRefresh(ClientCall& call) {
  base::Result<std::string> ref = call.One("a project");
  if (!ref.ok()) return ref.error();
  auto found = FindProjectArg(call, *ref);
  if (!found.ok()) return found.error();
  // Copied so the second lookup goes by ID, which finds the same project even when the user typed
  // a name.
  const std::string id = found->project->id;
  base::Result<std::string> answer =
      RequestJSON(call.ctx, call.client, "POST", "/api/projects/" + id + "/refresh");
  if (!answer.ok()) return answer.error();
  // With -json nothing is printed and the second snapshot fetch is skipped.
  if (call.options.as_json) return {};
  // What the daemon detected shows only in a fresh copy of the tree.
  auto again = FindProjectArg(call, id);
  if (!again.ok()) return again.error();
  const APIProject& p = *again->project;
  Out(call) << base::Sprintf("refreshed project %s (%s): %s\n", Inert(p.name), Inert(p.id),
                             p.git_backed ? "git-backed" : "not git-backed");
  return {};
}

// Resolves the reference in a fresh snapshot and deletes by ID. The message uses the name and ID
// read before the removal, and -json prints nothing.
base::Error ProjectRemove(ClientCall& call) {
  base::Result<std::string> ref = call.One("a project");
  if (!ref.ok()) return ref.error();
  auto found = FindProjectArg(call, *ref);
  if (!found.ok()) return found.error();
  const APIProject& p = *found->project;
  base::Result<std::string> answer =
      RequestJSON(call.ctx, call.client, "DELETE", "/api/projects/" + p.id);
  if (!answer.ok()) return answer.error();
  if (!call.options.as_json) {
    Out(call) << base::Sprintf("removed project %s (%s)\n", Inert(p.name), Inert(p.id));
  }
  return {};
}

base::Error ProviderList(ClientCall& call) {
  if (base::Error err = call.None()) return err;
  // An empty optional means there is nothing left to print here (with -json the raw answer comes
  // out unchanged), so only the table path decodes the answer.
  base::Result<std::optional<std::string>> answer = GetOrPrint(call, "/api/providers");
  if (!answer.ok()) return answer.error();
  if (!*answer) return {};
  base::Result<std::vector<ProviderDescriptor>> providers = DecodeProviders(**answer);
  if (!providers.ok()) return ResponseError(providers.error());
  std::vector<std::vector<std::string>> rows;
  for (const ProviderDescriptor& p : *providers) {
    rows.push_back(
        {p.id, p.label, p.state, p.reason, base::Join(EnabledCapabilities(p.capabilities), " ")});
  }
  WriteTable(Out(call), {"ID", "LABEL", "STATE", "REASON", "CAPABILITIES"}, rows);
  return {};
}

}  // namespace

// Turns a provider's capabilities, each held as raw JSON text, into the words of the CAPABILITIES
// column. False, null and empty values are dropped, true shows just the key, and anything else
// shows key=value with double quotes trimmed from its ends. Example: startStop false,
// detectsWaiting true, maxConcurrentSessions 3 gives "detectsWaiting maxConcurrentSessions=3".
std::vector<std::string> EnabledCapabilities(const std::map<std::string, std::string>& caps) {
  std::vector<std::string> out;
  for (const auto& [key, raw] : caps) {  // the map keeps keys in byte order
    std::string_view text = base::TrimSpace(raw);
    // Whitespace is trimmed before the checks, so a padded false is dropped too.
    if (text.empty() || text == "null" || text == "false") continue;
    if (text == "true") {
      out.push_back(key);
    } else {
      // Only quotes at the ends go, so an array like ["terminal"] keeps its inner quotes.
      out.push_back(key + "=" + std::string(base::Trim(text, "\"")));
    }
  }
  return out;
}

std::vector<ClientCommand> ProjectSubcommands() {
  // One string per call, shared by the add command's two lambdas: setup binds the -name flag to it
  // and run reads it. Each call of ProjectSubcommands, as each dispatch makes, gets a fresh one.
  auto name = std::make_shared<std::string>();
  return {
      {.verb = "project", .name = "list", .summary = "List the projects and their states",
       .run = ProjectList},
      {.verb = "project", .name = "add", .args = "<path>",
       .summary = "Add a project from a directory on the daemon's host",
       .setup = [name](base::FlagSet& fs) {
         // The empty default is sent as an empty name rather than left out of the body, as the add
         // test's request bodies show.
         fs.String(name.get(), "name", "", "display name (defaults to the directory's basename)");
       },
       .run = [name](ClientCall& call) { return ProjectAdd(call, *name); }},
      {.verb = "project", .name = "rename", .args = "<project> <new-name>",
       .summary = "Rename a project (its directory is untouched)", .run = ProjectRename},
      {.verb = "project", .name = "refresh", .args = "<project>",
       .summary = "Re-detect whether the project's directory is git-backed", .run = ProjectRefresh},
      {.verb = "project", .name = "remove", .aliases = {"delete"}, .args = "<project>",
       .summary = "Remove a project by ID or name (its files are left alone)", .run = ProjectRemove},
  };
}

std::vector<ClientCommand> ProviderSubcommands() {
  return {{.verb = "provider", .name = "list",
           .summary = "List the session providers, their availability and capabilities",
           .run = ProviderList}};
}

Command ProjectCommand() {
  return {.name = "project", .summary = "List, add, rename, refresh and remove projects",
          .run = [](const Env& env, const std::vector<std::string>& args) {
            return DispatchGroup(env, "project", kProjectGroupSummary, ProjectSubcommands(), args);
          }};
}

Command ProviderCommand() {
  return {.name = "provider", .summary = "List the session providers and what they support",
          .run = [](const Env& env, const std::vector<std::string>& args) {
            return DispatchGroup(env, "provider", kProviderGroupSummary, ProviderSubcommands(), args);
          }};
}

}  // namespace tv::cli
