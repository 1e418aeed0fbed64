#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

// Package http is the daemon's small HTTP vocabulary: a request, a response
// writer and a handler, so that the API and the web UI are written without
// naming the server library, which stays in this package's sources.
namespace tv::api::http {

// Header holds fields in arrival order; names compare ignoring ASCII case.
class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // Get is the first value of name, "" when absent.
  std::string Get(std::string_view name) const;
  // Values are all values of name in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Set replaces every value of name by value; Add appends one more.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// Query is a parsed URL query: pairs in order, names and values decoded.
using Query = std::vector<std::pair<std::string, std::string>>;

// Request is one request as a handler sees it. The server fills it; the
// router adds the path values.
struct Request {
  std::string method;
  std::string path;       // decoded path without the query ("/api/projects")
  std::string raw_path;   // the path as sent, still escaped
  std::string raw_query;  // the text after "?", still escaped
  Header header;
  // body is empty until ReadBody has run (tests may fill it directly).
  std::string body;
  std::string remote_addr;  // the peer, "ip:port" ("[ip]:port" for IPv6)
  std::string remote_ip;
  int remote_port = 0;
  std::string local_ip;  // our end of the connection
  int local_port = 0;
  // peer_owner tells the user owning the peer's socket, when it is on this
  // host (see SocketOwner); the server looks it up once per connection,
  // when first asked. Unset outside a server (PeerOwner then asks itself).
  std::function<std::optional<unsigned>()> peer_owner;
  // has_body: the head announces a body (a length above zero, or chunks).
  bool has_body = false;
  // ctx ends when the client goes away, when the answer has been sent, or
  // when the daemon shuts down.
  base::Context ctx;
  // path_values are the router's wildcard bindings, decoded.
  std::vector<std::pair<std::string, std::string>> path_values;

  // PathValue is the value bound to the wildcard name, "" when none.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string value);
  // ParsedQuery decodes raw_query ("+" is a blank); malformed pairs are skipped.
  Query ParsedQuery() const;
  // PeerOwner is the user owning the peer's socket; nullopt when unknown
  // (not on this host, gone, or the kernel cannot say).
  std::optional<unsigned> PeerOwner() const;

  // ReadBody reads the request body into body, within the server's cap, the
  // first time it is called; later calls give the first call's answer. The
  // server reads no byte of a body before this, so the checks that run on
  // the head alone (guard, token) run first. ErrBodyTooLarge past the cap;
  // another error when the client failed to send the body in time. It
  // blocks: call it from a handler only.
  base::Error ReadBody();
  // body_reader is the server's side of ReadBody; none when body is given.
  std::function<base::Error(Request&)> body_reader;
};

// ErrBodyTooLarge: the request's body is larger than the server accepts.
inline const base::Error ErrBodyTooLarge = base::Error::New("http: request body too large");

class ResponseWriter;

// SharedBytes are bytes that several answers send without a copy each; they
// never change once shared.
using SharedBytes = std::shared_ptr<const std::string>;

// StreamFunc writes a streaming answer; see ResponseWriter::Stream.
using StreamFunc = std::function<void(ResponseWriter& out)>;

// Waker asks the server to run a Pump again soon. Any thread may call it,
// any number of times, also after the stream has ended (then it does
// nothing). It never blocks.
using Waker = std::function<void()>;

// Pump writes an asynchronous stream: no thread waits for its client. The
// server runs it on its own network threads, so it must never block: it
// takes what is ready, writes it and returns.
class Pump {
 public:
  virtual ~Pump() = default;
  // Run writes what is ready to out, whose writes never block: a client that
  // falls too far behind has its writes refused, which ends the stream; a
  // pump that holds back while out is Backlogged is run again once the
  // client has caught up. It returns when it wants to run again at the
  // latest (time_point::max(): only when woken), or nullopt to end the
  // stream. wake may be kept and
  // called from any thread to have Run called again soon. Calls of Run never
  // overlap; the first comes once the header has gone out.
  virtual std::optional<base::Clock::time_point> Run(ResponseWriter& out, const Waker& wake) = 0;
  // Done runs once when the stream has ended, however it ended (also when Run
  // never ran); the pump is released after it.
  virtual void Done() {}
};

// ResponseWriter builds one answer. Until the handler returns, the answer is
// held in memory; Stream hands the rest of the answer to a function that
// writes to the client as it goes.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // header is the answer's header; changes after the status was written are
  // ignored.
  virtual Header& header() = 0;
  // WriteHeader sets the status code; only the first call counts.
  virtual void WriteHeader(int code) = 0;
  // Write appends body bytes, setting status 200 first when none was set.
  // Fails once the client is gone (streaming only).
  virtual base::Error Write(std::string_view data) = 0;
  // WriteShared is Write of *data, for bytes that many answers send: a
  // stream's writer keeps data itself, not a copy, until it has gone out.
  virtual base::Error WriteShared(const SharedBytes& data) { return Write(*data); }
  // Flush pushes what was written to the client; false when this writer holds
  // the answer until the handler returns (outside a stream).
  virtual bool Flush() = 0;
  // Backlogged reports whether the client has yet to take much of what was
  // written (streams only; false elsewhere). A pump that sees it should hold
  // back: it is run again once the client has caught up.
  virtual bool Backlogged() { return false; }
  // Stream commits the status (200 when none was set) and the header, and
  // runs fn once the handler has returned, on the same request task, with a
  // writer whose writes go to the client at once and whose Flush is true. The
  // request (and its ctx) stay valid while fn runs. False when the writer
  // cannot stream; then fn is dropped. At most one stream per answer.
  virtual bool Stream(StreamFunc fn) = 0;
  // StreamAsync commits the status (200 when none was set) and the header,
  // and hands the body to pump once the handler has returned (see Pump).
  // False when the writer cannot; then pump is dropped. At most one stream
  // per answer.
  virtual bool StreamAsync(std::shared_ptr<Pump> pump) {
    (void)pump;
    return false;
  }
  // AfterWritten runs fn once the whole answer has gone to the client (or the
  // client went away while it was written): for work that must follow the
  // answer, such as replacing the process. fn runs on a thread of its own,
  // so the connection may carry its next request meanwhile; the server's end
  // waits for it. False when this writer cannot; then fn is dropped. At most
  // one per answer.
  virtual bool AfterWritten(std::function<void()> fn) {
    (void)fn;
    return false;
  }
};

// Lane is the pool of threads a request runs on. Each lane has its own
// bound, so that however many requests of one lane wait, the others are
// still served.
enum class Lane {
  kQuick,     // quick work: memory, small files, the store
  kBlocking,  // may wait a long time: git, providers, child processes
  kInput,     // a session's input (prompt, key): never behind kBlocking
  kChooser,   // the native folder chooser: a person's dialog
};

// Dispatch is where and how the server runs one request, told by the
// handler from the request's head alone.
struct Dispatch {
  // runs_inline: answered without waiting for anything (no I/O, no child
  // process, no stream, no body read), so it runs on a network thread and
  // never queues for a handler thread. A body it leaves unread is dropped
  // and the connection closed after the answer.
  bool runs_inline = false;
  // lane: the pool it runs on, when it does not run inline.
  Lane lane = Lane::kQuick;
  // trusted: the client proved who it is (for the API: it carries the
  // token). Its work goes before other work waiting for a thread, and its
  // connection is the last to be closed when there are too many.
  bool trusted = false;
};

// Handler answers one request. An exception that leaves a handler is a
// fault: the server answers 500 when nothing was sent yet. A handler may
// block; one made with a NeverBlocks test or a Classify function tells the
// server, per request, where to run it (see Dispatch).
class Handler {
 public:
  using Func = std::function<void(ResponseWriter& w, Request& r)>;
  // NeverBlocks tells from a request's head whether the handler answers it
  // without waiting for anything (no I/O, no child process, no stream, no
  // body to read); it must itself be quick.
  using NeverBlocks = std::function<bool(const Request& r)>;
  // Classify tells the Dispatch of a request from its head; it runs on a
  // network thread, so it must itself be quick and never block.
  using Classify = std::function<Dispatch(const Request& r)>;

  Handler() = default;
  Handler(std::nullptr_t) {}
  template <typename F, typename = std::enable_if_t<
                            !std::is_same_v<std::decay_t<F>, Handler> &&
                            std::is_invocable_v<std::decay_t<F>&, ResponseWriter&, Request&>>>
  Handler(F fn) : fn_(std::move(fn)) {}  // implicit: any function of a request is a handler
  Handler(Func fn, NeverBlocks never_blocks) : fn_(std::move(fn)) {
    if (never_blocks)
      classify_ = [never_blocks = std::move(never_blocks)](const Request& r) {
        return Dispatch{.runs_inline = never_blocks(r) && !r.has_body};
      };
  }
  Handler(Func fn, Classify classify) : fn_(std::move(fn)), classify_(std::move(classify)) {}

  void operator()(ResponseWriter& w, Request& r) const { fn_(w, r); }
  explicit operator bool() const { return static_cast<bool>(fn_); }
  // DispatchOf is the handler's Dispatch for r: a plain one (a handler
  // thread, untrusted) unless the handler was made with a test.
  Dispatch DispatchOf(const Request& r) const { return classify_ ? classify_(r) : Dispatch{}; }
  // RunsInline reports whether r may be answered on a thread that must not
  // block.
  bool RunsInline(const Request& r) const { return DispatchOf(r).runs_inline; }

 private:
  Func fn_;
  Classify classify_;
};

// PathUnescape decodes %XX escapes and keeps "+" as it is; false on a
// malformed escape.
bool PathUnescape(std::string_view text, std::string& out);
// QueryUnescape also reads "+" as a blank.
bool QueryUnescape(std::string_view text, std::string& out);
// QueryEscape escapes text for a query: letters, digits and -_.~ stay,
// blanks become "+", every other byte %XX.
std::string QueryEscape(std::string_view text);

// JoinHostPort is "host:port", with brackets around an IPv6 host.
std::string JoinHostPort(std::string_view host, int port);
// SplitHostPort splits "host:port" or "[host]:port"; false when text has no
// port or is malformed (an IPv6 host without brackets, a stray bracket).
bool SplitHostPort(std::string_view text, std::string& host, std::string& port);

}  // namespace tv::api::http
