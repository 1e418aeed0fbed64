// The events command: GET /api/events relayed as newline-delimited JSON.

#include "cli/events.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <iostream>
#include <memory>
#include <ostream>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/flag.h"
#include "base/fs.h"
#include "base/task.h"
#include "base/format.h"
#include "base/jsonutil.h"
#include "base/jsonwriter.h"
#include "base/strings.h"
#include "cli/client.h"
#include "cli/signals.h"

namespace tv::cli {

namespace {

// An error answer is read this far for its message.
constexpr size_t kErrorBodyLimit = 8192;
// One event (its unfinished line and data lines) may hold this much: the
// whole project state fits many times over, a runaway stream does not.
constexpr size_t kEventLimit = 64 << 20;

// EventReader turns the lines of a stream into events.
class EventReader {
 public:
  EventReader(std::ostream& out, bool heartbeats) : out_(out), heartbeats_(heartbeats) {}

  // Line takes one line as read (its line feed included, if any).
  base::Error Line(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty()) {
      base::Error err = EmitEvent(out_, name_, id_, data_, heartbeats_);
      name_.clear();
      id_.clear();
      data_.clear();
      data_bytes_ = 0;
      return err;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    std::string_view field = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (field == "data") {
      data_.emplace_back(value);
      data_bytes_ += value.size() + 1;
    } else if (field == "event") {
      name_ = value;
    } else if (field == "id") {
      id_ = value;
    }
    return {};
  }

  size_t data_bytes() const { return data_bytes_; }

 private:
  std::ostream& out_;
  const bool heartbeats_;
  std::string name_, id_;
  std::vector<std::string> data_;
  size_t data_bytes_ = 0;
};

base::Error ErrorAnswer(apiclient::Response& resp) {
  std::string body;
  while (body.size() < kErrorBodyLimit) {
    base::Result<std::string> chunk = resp.Read();
    if (!chunk.ok() || chunk->empty()) break;
    body += *chunk;
  }
  if (body.size() > kErrorBodyLimit) body.resize(kErrorBodyLimit);
  return NewAPIError(resp.status(), body);
}

// OutputWatch ends its context as soon as the reader of an output goes (a
// pipe's reader exits, a socket's peer closes), without waiting for the next
// write to find out.
class OutputWatch {
 public:
  OutputWatch(const base::Context& parent, int fd) {
    std::tie(ctx_, cancel_) = base::WithCancel(parent);
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    tasks_.Go("output-watch", [this, fd](const base::Context& done) { Watch(done, fd); });
  }
  ~OutputWatch() {
    tasks_.Cancel();
    tasks_.Wait();
  }
  OutputWatch(const OutputWatch&) = delete;
  OutputWatch& operator=(const OutputWatch&) = delete;

  const base::Context& ctx() const { return ctx_; }
  // broken reports whether the output's reader went.
  bool broken() const { return broken_.load(); }

 private:
  void Watch(const base::Context& done, int fd) {
    base::OnCancel stop(done, [wake = wake_.get()] { ::eventfd_write(wake, 1); });
    // No events asked for: poll reports only an error or a hang-up, which
    // is what a pipe without reader and a closed socket give.
    pollfd fds[] = {{fd, 0, 0}, {wake_.get(), POLLIN, 0}};
    while (!done.Done()) {
      if (::poll(fds, 2, -1) < 0) continue;  // EINTR
      if (fds[0].revents & POLLNVAL) return;
      if (fds[0].revents & (POLLERR | POLLHUP)) {
        broken_.store(true);
        cancel_();
        return;
      }
    }
  }

  base::Context ctx_;
  base::Context::CancelFunc cancel_;
  base::UniqueFd wake_;
  std::atomic<bool> broken_{false};
  base::TaskGroup tasks_;  // last: its thread uses the members above
};

int RunEvents(const Env& env, const std::vector<std::string>& args) {
  base::FlagSet fs("events");
  ClientOptions options;
  bool heartbeats = false;
  PrepareClientFlags(fs, env, "events [flags]",
                     "Relay the daemon's SSE feed as newline-delimited JSON until interrupted.",
                     options);
  fs.Bool(&heartbeats, "heartbeats", false,
          "also emit the idle heartbeat events (they carry no state)");
  base::Result<std::vector<std::string>> positional = ParseInterspersed(fs, args);
  if (!positional.ok()) return base::Is(positional.error(), base::ErrHelp) ? kExitOK : kExitUsage;
  if (!positional->empty()) return ReportError(env, &fs, SurplusArgsError(*positional));
  base::Result<apiclient::Client> client = options.Connect();
  if (!client.ok()) return ReportError(env, &fs, client.error());
  // Before the signal thread and any thread of the transfer exist.
  SignalContext::BlockSignals();
  // A write to a reader that went fails with EPIPE, reported below, instead
  // of ending the process without a word.
  std::signal(SIGPIPE, SIG_IGN);
  SignalContext interrupt;
  std::optional<OutputWatch> output;
  if (env.stdout_stream == &std::cout) output.emplace(interrupt.ctx(), STDOUT_FILENO);
  const base::Context& ctx = output ? output->ctx() : interrupt.ctx();
  base::Error err = StreamEvents(ctx, *client, *env.stdout_stream, heartbeats);
  if (interrupt.ctx().Done()) return kExitOK;
  if (output && output->broken()) err = base::Errorf("writing the event: %w", base::ErrnoError(EPIPE));
  if (!err) return kExitOK;
  return ReportError(env, &fs, err);
}

}  // namespace

base::Error StreamEvents(const base::Context& ctx, const apiclient::Client& client,
                         std::ostream& out, bool heartbeats) {
  base::Result<std::unique_ptr<apiclient::Response>> resp = client.Do(ctx, "GET", "/api/events");
  if (!resp.ok()) return TransportError(ctx, client, resp.error());
  if ((*resp)->status() != 200) return ErrorAnswer(**resp);
  EventReader reader(out, heartbeats);
  std::string pending;  // read, not yet cut into lines
  size_t scanned = 0;   // bytes of pending known to hold no line feed
  while (true) {
    base::Result<std::string> chunk = (*resp)->Read();
    if (!chunk.ok()) {
      if (base::Error done = ctx.Err()) return done;
      return base::Errorf("reading the event stream: %w", chunk.error());
    }
    if (chunk->empty()) {
      // A last line without its line feed still counts; an event whose
      // blank line never came does not.
      if (!pending.empty()) {
        if (base::Error err = reader.Line(pending)) return err;
      }
      return base::Error::New("the daemon's event stream ended");
    }
    pending += *chunk;
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', std::max(start, scanned))) != std::string::npos;
         start = nl + 1) {
      if (base::Error err = reader.Line(std::string_view(pending).substr(start, nl + 1 - start)))
        return err;
    }
    pending.erase(0, start);
    scanned = pending.size();
    if (pending.size() + reader.data_bytes() > kEventLimit) {
      return base::Errorf("reading the event stream: an event exceeds %d MiB",
                          static_cast<int>(kEventLimit >> 20));
    }
  }
}

base::Error EmitEvent(std::ostream& out, std::string_view name, std::string_view id,
                      const std::vector<std::string>& data, bool heartbeats) {
  if (name.empty()) {
    if (data.empty()) return {};
    name = "message";
  }
  if (name == "heartbeat" && !heartbeats) return {};
  const std::string joined = base::Join(data, "\n");
  std::optional<std::string> compact = CompactJSON(joined);
  base::JsonWriter w;
  w.BeginObject().Key("event").String(name);
  if (!id.empty()) w.Key("id").String(id);
  w.Key("data");
  if (compact) {
    w.Raw(*compact);
  } else {
    w.String(joined);
  }
  w.EndObject();
  std::string line = w.Take();
  line += '\n';
  errno = 0;
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.flush();
  if (!out) {
    if (errno != 0) return base::Errorf("writing the event: %w", base::ErrnoError(errno));
    return base::Error::New("writing the event: the output refused it");
  }
  return {};
}

std::optional<std::string> CompactJSON(std::string_view text) {
  if (!base::ParseJsonStrict(text).ok()) return std::nullopt;
  // The text is valid JSON from here on: a backslash always has a successor.
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    switch (c) {
      case '\\':
        out += c;
        out += text[++i];
        continue;
      case '"':
        in_string = false;
        out += c;
        continue;
      case '<':
        out += "\\u003c";
        continue;
      case '>':
        out += "\\u003e";
        continue;
      case '&':
        out += "\\u0026";
        continue;
      default:
        break;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

Command EventsCommand() {
  return {.name = "events",
          .summary = "Stream the daemon's event feed as newline-delimited JSON",
          .run = RunEvents};
}

}  // namespace tv::cli
