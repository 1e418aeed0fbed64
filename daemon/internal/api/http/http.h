#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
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
  std::string body;         // the whole body, within the server's cap
  std::string remote_addr;  // the peer, "ip:port" ("[ip]:port" for IPv6)
  std::string remote_ip;
  int remote_port = 0;
  std::string local_ip;  // our end of the connection
  int local_port = 0;
  // ctx ends when the daemon shuts down.
  base::Context ctx;
  // path_values are the router's wildcard bindings, decoded.
  std::vector<std::pair<std::string, std::string>> path_values;

  // PathValue is the value bound to the wildcard name, "" when none.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string value);
  // ParsedQuery decodes raw_query ("+" is a blank); malformed pairs are skipped.
  Query ParsedQuery() const;
};

class ResponseWriter;

// StreamFunc writes a streaming answer; see ResponseWriter::Stream.
using StreamFunc = std::function<void(ResponseWriter& out)>;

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
  // Flush pushes what was written to the client; false when this writer holds
  // the answer until the handler returns (outside a stream).
  virtual bool Flush() = 0;
  // Stream commits the status (200 when none was set) and the header, and
  // runs fn once the handler has returned, on the same request task, with a
  // writer whose writes go to the client at once and whose Flush is true. The
  // request (and its ctx) stay valid while fn runs. False when the writer
  // cannot stream; then fn is dropped. At most one stream per answer.
  virtual bool Stream(StreamFunc fn) = 0;
  // AfterWritten runs fn on the request task once the whole answer has gone
  // to the client (or the client went away while it was written): for work
  // that must follow the answer, such as replacing the process. False when
  // this writer cannot; then fn is dropped. At most one per answer.
  virtual bool AfterWritten(std::function<void()> fn) {
    (void)fn;
    return false;
  }
};

// Handler answers one request. An exception that leaves
// a handler is a fault: the server answers 500 when nothing was sent yet.
using Handler = std::function<void(ResponseWriter& w, Request& r)>;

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
