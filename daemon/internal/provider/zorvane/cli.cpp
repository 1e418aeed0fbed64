/*
 * Runs the sandbox tool's command-line program and reads its JSON answers. RealCLI finds the
 * binary on PATH in Available and checks, once per binary identity, that "--pass-env +NAME" adds
 * to the configured list rather than replacing it. It then runs the config, features, tools, ps,
 * stop and IDE commands with a timeout, and Capture caps what each may print. Most answers start
 * with an envelope that must carry schemaVersion "1" and the expected kind; the container listing
 * is a bare array read by ParsePSJSON. Containers also convert to and from a capitalised JSON
 * form.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/command.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/unicode.h"
#include "logging/log.h"
#include "procutil/procutil.h"
#include "provider/zorvane/internal.h"
#include "provider/zorvane/output.h"
#include "provider/zorvane/zorvane.h"

namespace tv::provider::zorvane {

namespace internal {

std::string TailSuffix(const std::string& text) {
  // Blank text gives ""; otherwise a newline followed by the text as given.
  return base::TrimSpace(text).empty() ? "" : "\n" + text;
}

base::Duration RoundToSecond(base::Duration d) {
  const base::Duration s = std::chrono::seconds(1);
  // Rounds half away from zero: 1.4 s gives 1 s, 1.5 s gives 2 s, -1.5 s gives -2 s; the negative
  // case is mirrored because duration division truncates toward zero.
  return d < base::Duration::zero() ? -((-d + s / 2) / s * s) : (d + s / 2) / s * s;
}

}  // namespace internal

namespace {

using base::Json;
using internal::TailSuffix;

// Caps on what a tool call may print: the answers are small JSON documents.
constexpr size_t kMaxJsonOutput = 32 << 20;
// Also caps Stop's combined output.
constexpr size_t kMaxStderr = 64 << 10;

// StderrOf is the captured standard error of a failed run, as a suffix.
std::string StderrOf(const base::Error& err) {
  // Only an ExitError carries standard error; failures of other types add nothing.
  const base::ExitError* exit = base::As<base::ExitError>(err);
  if (exit == nullptr) return "";
  return TailSuffix(std::string(base::TrimSpace(exit->stderr_text)));
}

// Capture runs cmd under ctx and gives its standard output; a failure
// carries the standard error in its ExitError.
base::Result<std::string> Capture(const base::Context& ctx, base::Command& cmd) {
  // The environment, output buffers and caps must be set before Run; the caller's command only
  // supplies arguments and folder.
  cmd.env = procutil::ChildEnv();
  cmd.stdout_io = base::Stdio::Buffer(kMaxJsonOutput);
  cmd.stderr_io = base::Stdio::Buffer(kMaxStderr);
  if (base::Error err = cmd.Run(ctx)) return err;
  return cmd.stdout_buffer();
}

// Envelope heads every JSON answer of the tool but the container listing.
struct Envelope {
  std::string schema_version;
  std::string kind;

  // Check accepts schema version "1" of the expected kind.
  base::Error Check(const char* label, const char* want) const {
    // An empty version means the tool printed no envelope at all, which gets its own message.
    if (schema_version.empty()) {
      return base::Errorf("%s %s: output is not versioned; update Zorvane", kToolName, label);
    }
    if (schema_version == "1" && kind == want) return {};
    return base::Errorf("%s %s: unsupported output (schemaVersion %q, kind %q); update Zorvane",
                        kToolName, label, schema_version, kind);
  }
};

// ParseDoc reads one JSON answer: its envelope, then the rest through body,
// as one decoding that fails as a whole: the first bad member fails the answer.
base::Error ParseDoc(std::string_view text, Envelope& env,
                     const std::function<void(base::JsonReader&)>& body) {
  base::Result<Json> doc = base::ParseJsonStrict(text);
  if (!doc.ok()) return doc.error();
  base::JsonReader r(*doc);  // anything but an object (or null) is an error
  // Envelope and body share one reader, so Finish reports the first bad member of either.
  r.Read("schemaVersion", env.schema_version).Read("kind", env.kind);
  body(r);
  return r.Finish();
}

// ReadAnswer is ParseDoc then the envelope check, with the texts of Config,
// Features and Tools.
base::Error ReadAnswer(std::string_view text, const char* label, const char* kind,
                       const std::function<void(base::JsonReader&)>& body) {
  Envelope env;
  // A parse failure is reported before any envelope mismatch, so a wrong-kind answer whose body
  // does not decode reads as a parse error.
  if (base::Error err = ParseDoc(text, env, body)) {
    return base::Errorf("%s %s: parsing its JSON: %w", kToolName, label, err);
  }
  return env.Check(label, kind);
}

// ReadOptions reads a container's options: absent when missing or null.
void ReadOptions(base::JsonReader& r, std::string_view key,
                 std::optional<std::map<std::string, base::RawJson>>& out) {
  std::map<std::string, base::RawJson> options;
  r.ReadMap(key, options, [](const Json& v) -> base::Result<base::RawJson> {
    return base::RawJson::FromJson(v);
  });
  // out stays unset unless the reader has the key, keeping absent options apart from an empty map.
  if (r.Has(key)) out = std::move(options);
}

base::Result<Container> PSEntry(const Json& entry) {
  Container c;
  std::string worktree;
  base::JsonReader r(entry);
  r.Read("name", c.name)
      .Read("tool", c.tool)
      .Read("projectDir", c.project_dir)
      .Read("worktree", worktree)
      .Read("status", c.status)
      .Read("sessionName", c.session_name)
      .Read("background", c.background);
  ReadOptions(r, "options", c.options);
  if (base::Error err = r.Finish()) return err;
  // The worktree wins when given; otherwise the project folder is the directory.
  c.directory = worktree.empty() ? c.project_dir : worktree;
  return c;
}

// ParsePSJSON reads the listing: a bare list, null for none.
base::Result<std::vector<Container>> ParsePSJSON(std::string_view text) {
  base::Result<Json> doc = base::ParseJsonStrict(text);
  if (!doc.ok()) return doc.error();
  std::vector<Container> out;
  // Null means no containers; any other non-array fails, and a bad entry fails the whole listing
  // with its index, such as "[2]", in the error path.
  if (doc->is_null()) return out;
  if (!doc->is_array()) {
    return base::JsonFieldErrorAt(base::JsonFieldError::Kind::kValue, "",
                                  "expected array, got " + std::string(doc->type_name()));
  }
  for (size_t i = 0; i < doc->size(); ++i) {
    base::Result<Container> c = PSEntry((*doc)[i]);
    if (!c.ok()) return base::NestJsonError(base::Sprintf("[%d]", i), c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace

std::vector<std::string> RunOpts::SessionFlags() const {
  std::vector<std::string> flags;
  // Only the names go on the command line, each with "+" so it is added to the tool's configured
  // list, the behaviour CheckContract verifies; values travel in the environment.
  for (const auto& [key, value] : env) {  // std::map: ascending byte order
    flags.push_back("--pass-env");
    flags.push_back("+" + key);
  }
  for (const std::string& dir : sensitive_dirs) {
    flags.push_back("--add-sensitive-dir");
    flags.push_back(dir);
  }
  // Extra flags come last, after the environment and sensitive folders.
  flags.insert(flags.end(), extra_flags.begin(), extra_flags.end());
  return flags;
}

Json ToJson(const Container& c) {
  Json out = Json::object();
  out["Name"] = c.name;
  out["Tool"] = c.tool;
  out["Directory"] = c.directory;
  out["ProjectDir"] = c.project_dir;
  out["Status"] = c.status;
  out["SessionName"] = c.session_name;
  out["Background"] = c.background;
  // Options become null when absent and an object otherwise, so ContainerFromJson can restore the
  // difference.
  Json options = nullptr;
  if (c.options) {
    options = Json::object();
    for (const auto& [name, value] : *c.options) options[name] = value.ToJson();
  }
  out["Options"] = std::move(options);
  return out;
}

base::Result<Container> ContainerFromJson(const Json& json) {
  Container c;
  base::JsonReader r(json);
  // Directory is read as stored, not derived from worktree as in PSEntry.
  r.Read("Name", c.name)
      .Read("Tool", c.tool)
      .Read("Directory", c.directory)
      .Read("ProjectDir", c.project_dir)
      .Read("Status", c.status)
      .Read("SessionName", c.session_name)
      .Read("Background", c.background);
  ReadOptions(r, "Options", c.options);
  if (base::Error err = r.Finish()) return err;
  return c;
}

std::unique_ptr<RealCLI> NewCLI() { return std::make_unique<RealCLI>(); }

std::string RealCLI::binary() {
  std::lock_guard lock(path_mu_);
  // Until Available stores a resolved path, commands run the bare tool name; path_mu_ guards the
  // path against a concurrent Available.
  return binary_path_.empty() ? kToolName : binary_path_;
}

std::vector<std::string> RealCLI::AttachCommand(const std::string& container) {
  return {binary(), "attach", container};
}

base::Error RealCLI::Available(const base::Context& ctx) {
  base::Result<std::string> path = base::LookPath(kToolName);
  if (!path.ok()) return base::Errorf("%s binary not found on PATH", kToolName);
  {
    std::lock_guard lock(path_mu_);
    // Stored before the contract check, so later commands use this path even if the check fails.
    binary_path_ = *path;
  }
  return CheckContract(ctx, *path);
}

// The identity is path, modification time in nanoseconds and size, so a replaced binary is checked
// again: 10 s and 5 ns give 10000000005.
base::Error RealCLI::CheckContract(const base::Context& ctx, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return base::Errorf("%s binary: %w", kToolName,
                        base::PathError("stat", path, base::ErrnoError(errno)));
  }
  const BinaryIdentity id{path, int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                          static_cast<int64_t>(st.st_size)};

  std::unique_lock lock(check_mu_);
  for (;;) {
    // A stored result for this binary is reused; only failures of the run itself (failed set) are
    // retried, once 5 s have passed.
    if (checked_.binary == id &&
        !(checked_.failed && now() - checked_.at >= std::chrono::seconds(5))) {
      return checked_.err;
    }
    // Nothing in flight, so this caller runs the check; the loop re-tests after each wakeup
    // because the stored result may be for another binary.
    if (!checking_) break;
    // Concurrent checks wait for the one in flight, each within its own
    // context; none holds the lock across the tool call.
    if (!ctx.Wait(check_cv_, lock, [this] { return !checking_; })) {
      return base::Errorf("%s config --json: %w", kToolName, ctx.Err());
    }
  }
  checking_ = true;
  // The lock is dropped during the tool call; checking_ keeps other callers waiting instead of
  // starting a second run.
  lock.unlock();
  ContractCheck result = RunContractCheck(ctx, path, id);
  lock.lock();
  checking_ = false;
  // A cut-off check has no identity and is not stored, so the next caller runs its own.
  if (result.binary) checked_ = result;
  // Wakes every waiter to re-test the stored result.
  check_cv_.notify_all();
  return result.err;
}

RealCLI::ContractCheck RealCLI::RunContractCheck(const base::Context& ctx, const std::string& path,
                                                 const BinaryIdentity& id) {
  std::string dir = base::Getenv("TMPDIR");
  // The probe runs in TMPDIR, or /tmp when unset, rather than in a project folder.
  if (dir.empty()) dir = "/tmp";
  auto [cctx, cancel] = base::WithTimeout(ctx, kCmdTimeout);
  // The probe name is passed with "+"; if the resolved pass_env list then lacks it, the flag
  // replaced the list instead of adding to it.
  base::Command cmd({path, "config", "--json", "--pass-env", std::string("+") + kContractProbe});
  cmd.dir = dir;
  base::Cleanup end_call(cancel);
  base::Result<std::string> out = Capture(cctx, cmd);
  // Checked before the output: a timeout or the caller's cancellation is blamed on the context and
  // left unremembered.
  if (base::Error err = cctx.Err()) {
    ContractCheck cut_off;  // no binary: not remembered
    cut_off.err = base::Errorf("%s config --json: %w", kToolName, err);
    return cut_off;
  }
  if (!out.ok()) {
    base::Error err =
        base::Errorf("%s config --json: %w%s", kToolName, out.error(), StderrOf(out.error()));
    // Marked failed with its time so CheckContract retries it after 5 s.
    return ContractCheck{id, err, true, now()};
  }

  base::Error err;
  Envelope env;
  sandboxschema::EffectiveConfig options;
  if (base::Error bad = ParseDoc(*out, env, [&options](base::JsonReader& r) {
        r.Read("options", options, sandboxschema::EffectiveConfigFromJson);
      })) {
    err = base::Errorf("%s config --json: parsing its JSON: %w; update Zorvane", kToolName, bad);
  } else if (base::Error bad = env.Check("config --json", "config")) {
    err = bad;
  } else {
    const std::vector<std::string> passed = options.List("pass_env");
    if (std::find(passed.begin(), passed.end(), kContractProbe) == passed.end()) {
      err = base::Errorf(
          "%s config --json: --pass-env +NAME does not add to the configured list; update Zorvane",
          kToolName);
    }
  }
  // Parse, envelope and contract errors, and success, stay remembered until the binary's identity
  // changes.
  return ContractCheck{id, err, false, {}};
}

base::Result<std::string> RealCLI::RunJson(const base::Context& ctx, const std::string& dir,
                                           std::vector<std::string> args, const char* label) {
  // The binary comes first, then the arguments; the run is limited to kCmdTimeout and failures
  // carry the label and captured standard error.
  args.insert(args.begin(), binary());
  base::Command cmd(std::move(args));
  cmd.dir = dir;
  auto [cctx, cancel] = base::WithTimeout(ctx, kCmdTimeout);
  base::Result<std::string> out = Capture(cctx, cmd);
  cancel();
  if (!out.ok()) {
    return base::Errorf("%s %s: %w%s", kToolName, label, out.error(), StderrOf(out.error()));
  }
  return out;
}

base::Result<ResolvedConfig> RealCLI::Config(const base::Context& ctx,
                                             const std::string& project_dir,
                                             const std::string& tool,
                                             const std::vector<std::string>& flags) {
  std::vector<std::string> args = {"config", "--json"};
  // --tool only when one is named; caller flags, such as SandboxFlags output, follow.
  if (!tool.empty()) args.insert(args.end(), {"--tool", tool});
  args.insert(args.end(), flags.begin(), flags.end());
  base::Result<std::string> out = RunJson(ctx, project_dir, std::move(args), "config");
  if (!out.ok()) return out.error();
  ResolvedConfig config;
  if (base::Error err = ReadAnswer(*out, "config", "config", [&config](base::JsonReader& r) {
        r.Read("options", config.options, sandboxschema::EffectiveConfigFromJson)
            .Read("valid", config.valid)
            .Read("error", config.error);
      })) {
    return err;
  }
  return config;
}

base::Result<std::vector<sandboxschema::Feature>> RealCLI::Features(
    const base::Context& ctx, const std::string& project_dir) {
  base::Result<std::string> out =
      RunJson(ctx, project_dir, {"features", "list", "--json"}, "features list");
  if (!out.ok()) return out.error();
  std::vector<sandboxschema::Feature> features;
  if (base::Error err =
          ReadAnswer(*out, "features list", "feature", [&features](base::JsonReader& r) {
            r.ReadList("extensions", features, sandboxschema::FeatureFromJson);
          })) {
    return err;
  }
  return features;
}

base::Result<std::vector<Tool>> RealCLI::Tools(const base::Context& ctx) {
  base::Result<std::string> out = RunJson(ctx, "", {"tools", "list", "--json"}, "tools list");
  if (!out.ok()) return out.error();
  struct Extension {
    std::string name, display_name;
    bool enabled = false;
  };
  std::vector<Extension> extensions;
  auto read_extension = [](const Json& v) -> base::Result<Extension> {
    Extension e;
    base::JsonReader r(v);
    r.Read("name", e.name).Read("displayName", e.display_name).Read("enabled", e.enabled);
    if (base::Error err = r.Finish()) return err;
    return e;
  };
  if (base::Error err = ReadAnswer(*out, "tools list", "tool", [&](base::JsonReader& r) {
        r.ReadList("extensions", extensions, read_extension);
      })) {
    return err;
  }
  std::vector<Tool> tools;
  for (const Extension& e : extensions) {
    // Disabled or unnamed tools are skipped; a missing display name falls back to the name.
    if (!e.enabled || e.name.empty()) continue;
    tools.push_back(Tool{e.name, e.display_name.empty() ? e.name : e.display_name});
  }
  return tools;
}

base::Result<std::vector<Container>> RealCLI::Ps(const base::Context& ctx,
                                                 const std::string& project_dir, bool all) {
  std::vector<std::string> args = {"ps", "--json"};
  if (all) args.push_back("--all");
  // Joined before the binary is inserted, so errors read "ps --json --all".
  const std::string joined = base::Join(args, " ");
  args.insert(args.begin(), binary());
  base::Command cmd(std::move(args));
  cmd.dir = project_dir;
  auto [cctx, cancel] = base::WithTimeout(ctx, kCmdTimeout);
  base::Cleanup end_call(cancel);
  base::Result<std::string> out = Capture(cctx, cmd);
  // A context error wins over the command's own failure; standard error follows ": " here rather
  // than a newline.
  if (base::Error err = cctx.Err()) return base::Errorf("%s %s: %w", kToolName, joined, err);
  if (!out.ok()) {
    const base::ExitError* exit = base::As<base::ExitError>(out.error());
    const std::string_view stderr_text =
        exit == nullptr ? std::string_view() : base::TrimSpace(exit->stderr_text);
    if (!stderr_text.empty()) {
      return base::Errorf("%s %s: %w: %s", kToolName, joined, out.error(), stderr_text);
    }
    return base::Errorf("%s %s: %w", kToolName, joined, out.error());
  }
  base::Result<std::vector<Container>> list = ParsePSJSON(*out);
  if (!list.ok()) return base::Errorf("%s ps: parsing its JSON: %w", kToolName, list.error());
  return list;
}

base::Result<std::vector<Container>> RealCLI::ListSessions(const base::Context& ctx,
                                                           const std::string& project_dir) {
  return Ps(ctx, project_dir, false);
}

base::Result<std::vector<Container>> RealCLI::ListAllSessions(const base::Context& ctx,
                                                              const std::string& project_dir) {
  return Ps(ctx, project_dir, true);
}

base::Error RealCLI::Stop(const base::Context& ctx, const std::string& container_name) {
  base::Command cmd({binary(), "stop", container_name});
  cmd.env = procutil::ChildEnv();
  // Standard output and error share one buffer capped at kMaxStderr, appended whole to the error
  // on failure.
  cmd.stdout_io = base::Stdio::Buffer(kMaxStderr);
  cmd.stderr_io = base::Stdio::SameAsStdout();
  auto [cctx, cancel] = base::WithTimeout(ctx, kCmdTimeout);
  base::Error err = cmd.Run(cctx);
  cancel();
  if (err) {
    return base::Errorf("%s stop %s: %w\n%s", kToolName, container_name, err, cmd.stdout_buffer());
  }
  return {};
}

// The context is unused: the command is started in its own process group and this returns once it
// has started, so its exit reaches only the log.
base::Error RealCLI::OpenIDE(const base::Context& /*ctx*/, const std::string& dir,
                             const std::string& ide, const std::string& container) {
  auto cmd = std::make_shared<base::Command>(std::vector<std::string>{binary(), ide, container});
  cmd->dir = dir;
  cmd->env = procutil::ChildEnv();
  cmd->new_process_group = true;
  cmd->stderr_io = base::Stdio::Pipe();

  // The waiter keeps the newest bytes of standard error for the log, and
  // reports the exit once they are in (or a moment after it).
  if (base::Error err = cmd->Start()) return base::Errorf("%s %s: %w", kToolName, ide, err);
  auto tail = std::make_shared<TailWriter>(kMaxIDEStderr);
  procutil::Watch watch;
  watch.output = std::move(cmd->stderr_pipe());
  watch.on_output = [tail](std::string_view chunk) { tail->Write(chunk); };
  // A clean exit is not logged; a failed one logs the trimmed newest standard error.
  watch.on_exit = [tail, ide, container](const base::Error& err) {
    if (!err) return;
    logging::Info("the zorvane IDE command exited with an error",
                  {{"ide", ide},
                   {"container", container},
                   {"error", err},
                   {"stderr", base::TrimSpace(tail->String())}});
  };
  // Reap takes the command and watch over; the shared pointers keep the command and tail alive for
  // the callbacks.
  procutil::Reap(std::move(cmd), std::move(watch));
  return {};
}

}  // namespace tv::provider::zorvane
