// Opening workstreams, sessions and notes on the daemon's host.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/command.h"
#include "base/filepath.h"
#include "base/unicode.h"
#include "domain/domain.h"
#include "opener/opener.h"
#include "procutil/procutil.h"
#include "provider/errors.h"
#include "provider/service.h"
#include "settings/settings.h"
#include "store/store.h"
#include "terminal/terminal.h"

namespace tv::provider {
namespace {

// The note's name inside the workstream folder, also used in error messages.
constexpr std::string_view kNoteFile = "NOTES.md";
// The empty mode looks for the open-with entry with this id first.
constexpr std::string_view kTerminalEntryID = "terminal";

// HostData is the data of a mode carried out on the host, keys sorted.
base::RawJson HostData(std::string_view command, std::string_view dir) {
  base::Json j = base::Json::object();
  // A plain terminal has no command, so its data carries only target and workingDir.
  if (!command.empty()) j["command"] = std::string(command);
  j["target"] = "host";
  j["workingDir"] = std::string(dir);
  return base::RawJson::FromJson(j);
}

// Returns a copy of the first entry with the id; later duplicates are never reached.
std::optional<settings::OpenWithEntry> FindEntry(
    const std::vector<settings::OpenWithEntry>& entries, std::string_view id) {
  for (const settings::OpenWithEntry& e : entries) {
    if (e.id == id) return e;
  }
  return std::nullopt;
}

// Asks the provider for the session's links on every call and matches ids exactly.
bool DeclaresLink(LinkOpener& opener, const domain::Session& s, std::string_view link_id) {
  for (const Link& l : opener.Links(s)) {
    if (l.id == link_id) return true;
  }
  return false;
}

// Tells whether this call wrote the file; OpenNote passes it on as NoteResult.created.
struct Note {
  bool created = false;
};

// CreateNoteIfMissing creates path exclusively with the heading; an existing
// file is never changed. Whatever is there afterwards must be a regular file:
// a link or anything else planted under the name is refused.
base::Result<Note> CreateNoteIfMissing(const std::string& path, const domain::Workstream& ws) {
  Note note;
  // O_EXCL makes the open fail with EEXIST if anything exists at the path, and O_NOFOLLOW keeps a
  // final symlink from being followed. EEXIST is not an error here: it falls through to the type
  // check below.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0 && errno != EEXIST) {
    return base::Errorf("creating %s: %w", kNoteFile,
                        base::PathError("open", path, base::ErrnoError(errno)));
  }
  if (fd >= 0) {
    note.created = true;
    const std::string text =
        base::Sprintf("# %s\n\n", ws.name.empty() ? std::string("Workstream") : ws.name);
    base::Error err;
    size_t off = 0;
    // Loops because write may take only part of the text, and retries on EINTR. On any other error
    // the file stays as written so far and the error is returned.
    while (off < text.size()) {
      ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = base::PathError("write", path, base::ErrnoError(errno));
        break;
      }
      off += static_cast<size_t>(n);
    }
    ::close(fd);
    if (err) return base::Errorf("writing %s: %w", kNoteFile, err);
  }
  struct stat st {};
  // lstat, not stat, so a symlink found through EEXIST is seen as a link and refused. A directory
  // at the name is refused the same way, before the opener is ever called.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Errorf("%w: %s: not a regular file", ErrHandoffFailed, kNoteFile);
  }
  return note;
}

}  // namespace

base::Error OSCommandRunner::Start(const base::Context&, std::string_view dir,
                                   std::string_view command) {
  // The whole shell line goes to sh -c as one argument, run in its own session with dir as its
  // working directory.
  auto cmd = std::make_shared<base::Command>(
      std::vector<std::string>{"/bin/sh", "-c", std::string(command)});
  cmd->dir = std::string(dir);
  cmd->new_session = true;
  return procutil::StartAndReap(std::move(cmd));
}

base::Result<OpenResult> Service::OpenWorkstream(const base::Context& ctx, const WorkstreamRef& ref,
                                                 std::string_view mode) {
  // Any store error is reported as ErrWorkstreamNotFound.
  base::Result<domain::Workstream> ws = store_->Workstream(ref.project_id, ref.workstream_id);
  if (!ws.ok()) return ErrWorkstreamNotFound;
  // Modes are tried in this order: open-with:, session-shell:, link:, then the literal terminal
  // mode. Any other non-empty mode is refused. The empty mode prefers the terminal open-with entry
  // and falls back to a plain shell in the folder when settings lack it.
  if (std::optional<std::string> id = domain::IsOpenWithMode(mode)) {
    std::optional<settings::OpenWithEntry> entry = FindEntry(settings_->OpenWithEntries(), *id);
    if (!entry) return base::Errorf("%w: no open-with entry %q", ErrUnknownOpenMode, *id);
    return RunEntry(ctx, *ws, *entry);
  }
  if (std::optional<std::string> id = domain::IsSessionShellMode(mode)) {
    return OpenSessionShell(ctx, ref, *ws, *id);
  }
  if (std::optional<std::string> id = domain::IsLinkMode(mode)) {
    return OpenLink(ctx, ref, *ws, *id);
  }
  if (mode == domain::kTerminalMode) return OpenWorkingDir(ctx, *ws);
  if (!mode.empty()) return base::Errorf("%w: %q", ErrUnknownOpenMode, mode);
  std::optional<settings::OpenWithEntry> entry =
      FindEntry(settings_->OpenWithEntries(), kTerminalEntryID);
  if (!entry) return OpenWorkingDir(ctx, *ws);
  return RunEntry(ctx, *ws, *entry);
}

base::Result<OpenResult> Service::RunEntry(const base::Context& ctx, const domain::Workstream& ws,
                                           const settings::OpenWithEntry& entry) {
  // An entry without a command opens a plain terminal, and the result then reports the terminal
  // mode rather than the entry's mode.
  if (entry.command.empty()) return OpenWorkingDir(ctx, ws);
  // If the folder cannot be resolved, nothing is launched; the tests see ErrNoWorkingDir for a
  // missing folder.
  base::Result<std::string> dir = MaterializedDir(ws.working_dir);
  if (!dir.ok()) return dir.error();
  // The command is the user's own shell line, run unchanged; the folder only
  // ever reaches a shell line quoted, and the title travels as an argument.
  base::Error err = entry.in_terminal
                        ? term_->Launch(ctx, terminal::ShellLineIn(*dir, entry.command), ws.name)
                        : commands_->Start(ctx, *dir, entry.command);
  if (err) return base::Errorf("%w: %s: %v", ErrOpenWithFailed, entry.label, err);
  // The mode is rebuilt from entry.id, and the data records the command and the resolved folder.
  return OpenResult{domain::OpenWithModeFor(entry.id), HostData(entry.command, *dir)};
}

base::Result<OpenResult> Service::OpenWorkingDir(const base::Context& ctx,
                                                 const domain::Workstream& ws) {
  base::Result<std::string> dir = MaterializedDir(ws.working_dir);
  if (!dir.ok()) return dir.error();
  if (base::Error err = term_->Launch(ctx, terminal::ShellIn(*dir), ws.name)) {
    return base::Errorf("could not open a terminal: %w", err);
  }
  return OpenResult{std::string(domain::kTerminalMode), HostData("", *dir)};
}

base::Result<OpenResult> Service::OpenSessionShell(const base::Context& ctx,
                                                   const WorkstreamRef& ref,
                                                   const domain::Workstream& ws,
                                                   std::string_view session_id) {
  // Points into ws.sessions, which outlives every use below.
  const domain::Session* session = nullptr;
  for (const domain::Session& s : ws.sessions) {
    if (s.id == session_id) {
      session = &s;
      break;
    }
  }
  if (session == nullptr) {
    return base::Errorf("%w: no session %q in this workstream", ErrNoShellEnvironment, session_id);
  }
  // Only states with a live environment allow a shell. The error names the state, for example:
  // session "s-start" is starting.
  if (!HasEnvironment(session->state)) {
    return base::Errorf("%w: session %q is %s", ErrNoShellEnvironment, session_id,
                        session->state.value());
  }
  SessionProviderPtr p = registry_->SessionProvider(session->provider);
  if (!p) {
    return base::Errorf("%w: session %q has no provider %q", ErrUnknownOpenMode, session_id,
                        session->provider);
  }
  // A provider without ShellOpener gets ErrUnknownOpenMode.
  auto* shells = dynamic_cast<ShellOpener*>(p.get());
  if (shells == nullptr) {
    return base::Errorf("%w: session %q runs on this host", ErrUnknownOpenMode, session_id);
  }
  return shells->OpenShell(ctx, SessionRef{ref.project_id, ref.workstream_id, session->id});
}

base::Result<OpenResult> Service::OpenLink(const base::Context& ctx, const WorkstreamRef& ref,
                                           const domain::Workstream& ws, std::string_view link_id) {
  // offered is set when a live session has a link-capable provider but does not declare link_id.
  // It makes the final error ErrUnknownOpenMode rather than ErrNoLink.
  bool offered = false;
  for (const domain::Session& s : ws.sessions) {
    // Stopped sessions and starting placeholders are skipped. The first session in workstream
    // order that declares link_id answers; in the tests s-run comes before s-wait, so its URL
    // wins.
    if (s.state == domain::kStateStopped || IsStartingPlaceholder(s)) continue;
    SessionProviderPtr p = registry_->SessionProvider(s.provider);
    auto* links = p ? dynamic_cast<LinkOpener*>(p.get()) : nullptr;
    if (links == nullptr) continue;
    if (!DeclaresLink(*links, s, link_id)) {
      offered = true;
      continue;
    }
    base::Result<std::string> url =
        links->LinkURL(ctx, SessionRef{ref.project_id, ref.workstream_id, s.id}, link_id);
    if (!url.ok()) return url.error();
    base::Json data = {{"target", "browser"}, {"url", *url}};
    return OpenResult{domain::LinkModeFor(link_id), base::RawJson::FromJson(data)};
  }
  if (offered) {
    return base::Errorf("%w: no session declares the link %q", ErrUnknownOpenMode, link_id);
  }
  return base::Errorf("%w: no live session offers %q", ErrNoLink, link_id);
}

base::Result<OpenResult> Service::Open(const base::Context& ctx, const SessionRef& ref,
                                       std::string_view mode) {
  base::Result<domain::Workstream> ws = store_->Workstream(ref.project_id, ref.workstream_id);
  if (!ws.ok()) return ErrWorkstreamNotFound;
  for (const domain::Session& s : ws->sessions) {
    // Sessions without a provider are skipped. A matching id whose provider is unregistered lets
    // the loop go on to later sessions, ending in ErrSessionNotFound if none answers.
    if (s.id != ref.session_id || s.provider.empty()) continue;
    if (SessionProviderPtr p = registry_->SessionProvider(s.provider)) {
      return p->Open(ctx, ref, mode);
    }
  }
  return ErrSessionNotFound;
}

base::Result<NoteResult> Service::OpenNote(const base::Context& ctx, const WorkstreamRef& ref) {
  base::Result<domain::Workstream> ws = store_->Workstream(ref.project_id, ref.workstream_id);
  if (!ws.ok()) return ErrWorkstreamNotFound;
  base::Result<std::string> dir = MaterializedDir(ws->working_dir);
  if (!dir.ok()) return dir.error();
  const std::string path = base::Join(*dir, kNoteFile);
  // The note is created before the opener runs, so a failing opener still leaves a newly created
  // file behind.
  base::Result<Note> note = CreateNoteIfMissing(path, *ws);
  if (!note.ok()) return note.error();
  // Opener failures are wrapped in ErrHandoffFailed together with the file name.
  if (base::Error err = opener_->Open(ctx, path)) {
    return base::Errorf("%w: %s: %v", ErrHandoffFailed, kNoteFile, err);
  }
  return NoteResult{path, note->created};
}

}  // namespace tv::provider
