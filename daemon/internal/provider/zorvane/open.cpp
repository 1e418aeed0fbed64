/*
 * Opens sessions for the user and forwards typed input to them. Open accepts only the "terminal"
 * mode. IDE tools always go to OpenIDE, foreground sessions that cannot be attached go to
 * OpenShell (a bash shell inside the container), and live background sessions get a terminal
 * window attached through the runtime. Each result carries a small JSON object of string fields
 * built by Data. Prompt and SendKey both pass through Input, which requires a live, non-IDE record
 * before handing its target to the runtime.
 */
#include <map>

#include "base/jsonwriter.h"
#include "provider/errors.h"
#include "provider/zorvane/provider.h"

namespace tv::provider::zorvane {

namespace {

// Data is the object of strings of an open result, keys in sorted order.
base::RawJson Data(const std::map<std::string, std::string>& fields) {
  base::JsonWriter w;
  w.BeginObject();
  // Iterating a std::map emits the keys in sorted order, so the same fields always give the same
  // JSON.
  for (const auto& [key, value] : fields) w.Key(key).String(value);
  w.EndObject();
  return *base::RawJson::FromText(w.Take());
}

}  // namespace

base::Result<OpenResult> Provider::Open(const base::Context& ctx, const SessionRef& ref,
                                        std::string_view mode) {
  if (mode != "terminal") return UnsupportedOpenMode(mode);
  const std::string& id = ref.session_id;
  std::optional<BridgeRecord> known = BridgeRecordFor(id);
  // Checked before LiveBridgeRecord because that call refuses foreground records, and OpenIDE must
  // still open foreground IDE sessions.
  if (known && IsIDETool(known->container.tool)) return OpenIDE(ctx, ref, *known);

  base::Result<BridgeRecord> record = LiveBridgeRecord(id);
  if (!record.ok()) {
    // Only a foreground session that has not ended falls back to a shell. Stopped or restarting
    // sessions hit ErrSessionStopped first and return that error.
    if (base::Is(record.error(), ErrCapabilityUnsupported) && known && known->foreground &&
        !known->state.Terminal()) {
      return OpenShell(ctx, ref);
    }
    return record.error();
  }
  if (base::Error err = CheckProject(ref, *record)) return err;

  const std::string target = record->Target();
  base::Result<sbridge::Snapshot> probe = CaptureSnapshot(ctx, target);
  // Only ErrNotServing stops the open; any other probe failure is ignored and the window is
  // launched anyway.
  if (!probe.ok() && base::Is(probe.error(), sbridge::ErrNotServing)) {
    return base::Errorf("cannot open zorvane terminal: %w", probe.error());
  }
  // The window outlives the request.
  const std::vector<std::string> cmd =
      terminal::HoldOnFailure(bridges_.runtime->AttachCommand(target));
  // A background context is used so that cancelling the request does not tear down the launch.
  if (base::Error err = term_->Launch(base::Background(), cmd, id)) {
    return base::Errorf("open terminal: %w", err);
  }
  return OpenResult{.mode = "terminal", .data = Data({{"status", "launched"}})};
}

// Checks the project first. Then it accepts a foreground record, where LiveBridgeRecord gives
// ErrCapabilityUnsupported, but rejects a missing, ended or restarting one before asking the CLI
// to open the IDE.
base::Result<OpenResult> Provider::OpenIDE(const base::Context& ctx, const SessionRef& ref,
                                           const BridgeRecord& record) {
  if (base::Error err = CheckProject(ref, record)) return err;
  base::Result<BridgeRecord> live = LiveBridgeRecord(ref.session_id);
  if (!live.ok() && !base::Is(live.error(), ErrCapabilityUnsupported)) return live.error();
  const Container& c = record.container;
  if (base::Error err = cli_->OpenIDE(ctx, c.directory, c.tool, c.name)) {
    return base::Errorf("open the %s IDE: %w", c.tool, err);
  }
  return OpenResult{.mode = "ide",
                    .data = Data({{"container", c.name}, {"ide", c.tool}, {"target", "ide"}})};
}

base::Result<OpenResult> Provider::OpenShell(const base::Context& ctx, const SessionRef& ref) {
  const std::string& id = ref.session_id;
  std::optional<BridgeRecord> record = BridgeRecordFor(id);
  if (!record) return ErrNoShellEnvironment;
  base::Result<domain::Session> state = SessionState(ctx, ref);
  // A failure to read the session's state is treated like an ended session: either way there is no
  // shell to open.
  if (!state.ok() || state->state.Terminal()) return ErrNoShellEnvironment;

  // The bare name: the window's shell finds the tool on its own PATH.
  const Container& c = record->container;
  // For name "c1" and tool "t" this builds kToolName exec --name c1 --tool t -- bash. An empty
  // name or tool leaves out its flag.
  std::vector<std::string> line = {kToolName, "exec"};
  if (!c.name.empty()) line.insert(line.end(), {"--name", c.name});
  if (!c.tool.empty()) line.insert(line.end(), {"--tool", c.tool});
  line.insert(line.end(), {"--", "bash"});
  const std::vector<std::string> cmd = terminal::HoldOnStartupFailureIn(c.directory, line);
  // Unlike the attach window in Open, this launch uses the request's context.
  if (base::Error err = term_->Launch(ctx, cmd, id)) return base::Errorf("open terminal: %w", err);
  return OpenResult{.mode = "terminal",
                    .data = Data({{"container", id}, {"shell", "bash"}, {"target", "container"}})};
}

base::Error Provider::Input(const SessionRef& ref,
                            const std::function<base::Error(const std::string& target)>& send) {
  base::Result<BridgeRecord> record = LiveBridgeRecord(ref.session_id);
  if (!record.ok()) return record.error();
  // IDE sessions refuse typed input even when they are live.
  if (IsIDETool(record->container.tool)) return ErrCapabilityUnsupported;
  return send(record->Target());
}

base::Error Provider::Prompt(const base::Context& ctx, const SessionRef& ref,
                             std::string_view text) {
  return Input(ref, [&](const std::string& target) {
    return bridges_.runtime->SendInput(ctx, target, std::string(text));
  });
}

base::Error Provider::SendKey(const base::Context& ctx, const SessionRef& ref,
                              std::string_view key) {
  return Input(ref, [&](const std::string& target) {
    return bridges_.runtime->SendKey(ctx, target, std::string(key));
  });
}

}  // namespace tv::provider::zorvane
