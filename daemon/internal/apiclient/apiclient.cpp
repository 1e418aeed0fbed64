#include "apiclient/apiclient.h"

#include "apiclient/transfer.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace tv::apiclient {

namespace {

using namespace std::chrono_literals;

constexpr auto kHelloTimeout = 2s;
// A body that arrives faster than it is read waits in curl past this size.
constexpr size_t kBodyBuffer = 64 * 1024;
// The hello answer is a few dozen bytes; a larger one is not a daemon's.
constexpr size_t kMaxHelloBody = 64 * 1024;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using internal::GoMethod;

// PortOf gives the port of a socket's own end (getsockname) or of its
// peer's (getpeername); 0 when it has none.
int PortOf(int fd, int (*name)(int, sockaddr*, socklen_t*)) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (name(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return 0;
}

}  // namespace

namespace internal {

std::string GoMethod(std::string_view method) {
  std::string out = base::ToLowerASCII(method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

}  // namespace internal

namespace {

// CurlTransfer carries a request to a daemon elsewhere, through any proxy
// the environment names; a connection that ends up on this machine after
// all (a proxy here, say) is vetted as a direct one is.
struct CurlTransfer : internal::Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  base::Context ctx;
  std::optional<base::OnCancel> wake;  // ends a poll at once when ctx ends
  std::string method, url;
  std::string request_body;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* connect_to = nullptr;
  PeerCheck peer_check;      // may be empty
  base::Error check_err;     // what the check refused
  std::vector<int> sockets;  // open for this transfer, when a check is set

  // Filled by curl's callbacks on the thread that pumps.
  bool header_done = false;
  std::string body;  // arrived, not yet read
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;

  ~CurlTransfer() override {
    wake.reset();  // before the multi handle it wakes goes
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    curl_slist_free_all(header_list);
    curl_slist_free_all(connect_to);
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<CurlTransfer*>(self_ptr);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {  // a new header block (after 100 Continue, say)
      self->headers.clear();
      long code = 0;
      curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
      self->status = static_cast<int>(code);
    } else if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
      self->status = static_cast<int>(code);
      if (code >= 200) self->header_done = true;
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      self->headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(base::TrimSpace(line.substr(colon + 1))));
    }
    return size * n;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<CurlTransfer*>(self_ptr);
    if (self->body.size() >= kBodyBuffer) {
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // curl hands the same bytes again on resume
    }
    self->body.append(data, size * n);
    return size * n;
  }

  // OnOpenSocket and OnCloseSocket keep track of the sockets curl opens, so
  // that OnPrereq can find the one its connection stands on.
  static curl_socket_t OnOpenSocket(void* self_ptr, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<CurlTransfer*>(self_ptr);
    int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    self->sockets.push_back(fd);
    return fd;
  }
  static int OnCloseSocket(void* self_ptr, curl_socket_t fd) {
    auto* self = static_cast<CurlTransfer*>(self_ptr);
    std::erase(self->sockets, static_cast<int>(fd));
    return ::close(fd);
  }

  // OnPrereq runs once the connection stands, before the request is sent:
  // the peer check vets that very socket, so nothing can come between.
  static int OnPrereq(void* self_ptr, char*, char*, int remote_port, int local_port) {
    auto* self = static_cast<CurlTransfer*>(self_ptr);
    int connected = -1;
    for (int fd : self->sockets) {
      if (PortOf(fd, ::getsockname) == local_port && PortOf(fd, ::getpeername) == remote_port)
        connected = fd;
    }
    if (connected < 0) {
      self->check_err = base::Error::New("the connection's socket is unknown");
      return CURL_PREREQFUNC_ABORT;
    }
    self->check_err = internal::VetPeer(self->ctx, connected, self->peer_check);
    return self->check_err ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
  }

  base::Error Failure() const {
    if (check_err) return check_err;
    if (base::Error err = ctx.Err()) return base::Errorf("%s %q: %w", GoMethod(method), url, err);
    std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result);
    long os_errno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    if (os_errno != 0)
      return base::Errorf("%s %q: %s: %w", GoMethod(method), url, reason,
                          base::ErrnoError(static_cast<int>(os_errno)));
    return base::Errorf("%s %q: %s", GoMethod(method), url, reason);
  }

  // Step lets curl move the transfer on, waiting for the network until what
  // the caller waits for is there (the header, or body bytes when want_body);
  // ctx's end wakes the wait.
  base::Error Step(bool want_body) {
    if (ctx.Done()) return Failure();
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) return base::Errorf("%s %q: %s", GoMethod(method), url, curl_multi_strerror(mc));
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        done = true;
        result = msg->data.result;
      }
    }
    if (done || (want_body ? !body.empty() : header_done)) return {};
    int timeout = ctx.PollTimeout();
    timeout = timeout < 0 ? 1000 : std::min(timeout, 1000);
    curl_multi_poll(multi, nullptr, 0, timeout, nullptr);
    return {};
  }

  base::Result<std::string> Read() override {
    while (true) {
      if (ctx.Done()) return Failure();
      if (!body.empty()) {
        std::string out;
        out.swap(body);
        if (paused) {
          paused = false;
          curl_easy_pause(easy, CURLPAUSE_CONT);
        }
        return out;
      }
      if (done) {
        if (result != CURLE_OK) return Failure();
        return std::string();
      }
      if (base::Error err = Step(/*want_body=*/true)) return err;
    }
  }
};

}  // namespace

Response::Response(std::unique_ptr<internal::Transfer> transfer) : transfer_(std::move(transfer)) {
  status_ = transfer_->status;
  headers_ = transfer_->headers;
}

Response::~Response() = default;

std::string Response::Header(std::string_view name) const {
  std::string value;
  for (const auto& [key, v] : headers_)
    if (base::EqualFold(key, name)) value = v;
  return value;
}

base::Result<std::string> Response::Read() { return transfer_->Read(); }

base::Result<std::string> Response::ReadAll() {
  std::string all;
  while (true) {
    base::Result<std::string> chunk = Read();
    if (!chunk.ok()) return chunk.error();
    if (chunk->empty()) return all;
    if (all.size() + chunk->size() > kMaxAnswer)
      return base::Errorf("reading the answer: %w (over %d bytes)", ErrAnswerTooLarge, kMaxAnswer);
    all += *chunk;
  }
}

namespace internal {

Dialed DialCurl(const Request& req, const Target& to) {
  GlobalInit();
  Dialed out;
  auto t = std::make_unique<CurlTransfer>();
  t->ctx = req.ctx;
  t->method = req.method;
  t->url = req.url;
  if (base::Error err = req.ctx.Err()) {
    out.err = t->Failure();
    return out;
  }
  t->multi = curl_multi_init();
  t->easy = curl_easy_init();
  if (t->multi == nullptr || t->easy == nullptr) {
    out.err = base::Errorf("%s %q: cannot set up the HTTP client", GoMethod(req.method), t->url);
    return out;
  }

  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlTransfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlTransfer::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  // To the address resolved already: the library does not look the name up
  // again, and may not find another address there.
  {
    char ip[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (to.addr.ss_family == AF_INET) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(to.addr);
      inet_ntop(AF_INET, &v4.sin_addr, ip, sizeof ip);
      port = ntohs(v4.sin_port);
    } else {
      const auto& v6 = reinterpret_cast<const sockaddr_in6&>(to.addr);
      inet_ntop(AF_INET6, &v6.sin6_addr, ip, sizeof ip);
      port = ntohs(v6.sin6_port);
    }
    const std::string pin = to.addr.ss_family == AF_INET
                                ? base::Sprintf("::%s:%d", ip, port)
                                : base::Sprintf("::[%s]:%d", ip, port);
    t->connect_to = curl_slist_append(nullptr, pin.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, t->connect_to);
  }
  if (req.peer_check) {
    t->peer_check = req.peer_check;
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &CurlTransfer::OnPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &CurlTransfer::OnOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &CurlTransfer::OnCloseSocket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, t.get());
  }

  // curl's own default headers go: a request carries only the token.
  for (const char* h : {"Accept:", "Content-Type:", "Expect:"})
    t->header_list = curl_slist_append(t->header_list, h);
  if (!req.token.empty()) {
    std::string auth = "Authorization: Bearer " + req.token;
    t->header_list = curl_slist_append(t->header_list, auth.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  if (req.body) {
    t->request_body = *req.body;
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(t->request_body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
  }
  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method != (req.body ? "POST" : "GET")) {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->method.c_str());
  }

  curl_multi_add_handle(t->multi, e);
  CURLM* multi = t->multi;
  t->wake.emplace(req.ctx, [multi] { curl_multi_wakeup(multi); });

  while (!t->header_done) {
    if (t->done) {
      if (t->result != CURLE_OK || t->status == 0) {
        out.err = t->Failure();
        // Refused by the check, or never connected: nothing went out.
        out.checked = static_cast<bool>(t->check_err);
        out.next = !req.ctx.Done() && (out.checked || t->result == CURLE_COULDNT_CONNECT);
        return out;
      }
      break;  // an answer without a blank line after its header (HEAD, say)
    }
    if (base::Error err = t->Step(/*want_body=*/false)) {
      out.err = err;
      return out;
    }
  }
  out.transfer = std::move(t);
  return out;
}

}  // namespace internal

base::Result<std::unique_ptr<Response>> Client::Do(const base::Context& ctx,
                                                   std::string_view method, std::string_view path,
                                                   std::optional<std::string> body) const {
  internal::Request req{ctx,  std::string(method), base_url + std::string(path), "",
                        std::string(path), token_, std::move(body), peer_check_};
  if (!req.body && (method == "POST" || method == "PUT" || method == "PATCH")) req.body.emplace();
  auto fail = [&](const base::Error& cause) -> base::Error {
    base::Error err = ctx.Err();
    return base::Errorf("%s %q: %w", GoMethod(method), req.url, err ? err : cause);
  };
  if (!base_url.starts_with("http://"))
    return fail(base::Error::New("unsupported protocol scheme"));
  req.authority = base_url.substr(7);
  // Where the request goes is told by the addresses, never by the text: an
  // address of this machine, however written, gets the plain socket and
  // its check.
  base::Result<std::vector<internal::Target>> targets = internal::Resolve(ctx, req.authority);
  if (!targets.ok()) return fail(targets.error());
  // The first failure tells most, unless a later address was refused by
  // the check: what listens there says more than a refused connection.
  base::Error first, first_checked;
  for (const internal::Target& to : *targets) {
    internal::Dialed d = to.local ? internal::DialDirect(req, to) : internal::DialCurl(req, to);
    if (d.transfer) return std::unique_ptr<Response>(new Response(std::move(d.transfer)));
    if (!d.next) return d.err;
    if (!first) first = d.err;
    if (d.checked && !first_checked) first_checked = d.err;
  }
  return first_checked ? first_checked : first;
}

base::Result<Client::HelloReply> Client::Hello(const base::Context& ctx) const {
  auto [hctx, cancel] = base::WithTimeout(ctx, kHelloTimeout);
  base::Result<std::unique_ptr<Response>> resp = Do(hctx, "GET", "/api/hello");
  if (!resp.ok()) {
    cancel();
    return resp.error();
  }
  if ((*resp)->status() != 200) {
    int status = (*resp)->status();
    cancel();
    return base::Errorf("GET /api/hello: status %d", status);
  }
  std::string text;
  while (true) {
    base::Result<std::string> chunk = (*resp)->Read();
    if (!chunk.ok()) {
      cancel();
      return base::Errorf("decoding /api/hello: %w", chunk.error());
    }
    if (chunk->empty()) break;
    text += *chunk;
    if (text.size() > kMaxHelloBody) {
      cancel();
      return base::Errorf("decoding /api/hello: answer larger than %d bytes", kMaxHelloBody);
    }
  }
  cancel();
  base::Json json = base::Json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object())
    return base::Errorf("decoding /api/hello: %s", json.is_discarded() ? "invalid JSON"
                                                                       : "not a JSON object");
  HelloReply reply;
  for (auto [key, field] : {std::pair{"message", &reply.message}, {"version", &reply.version}}) {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) continue;
    if (!it->is_string())
      return base::Errorf("decoding /api/hello: %q is not a string", std::string(key));
    *field = it->get<std::string>();
  }
  return reply;
}

Client New(std::string_view addr, std::string token) {
  Client c;
  c.base_url = "http://" + std::string(addr);
  c.token_ = std::move(token);
  return c;
}

base::Result<std::pair<Client, daemonstate::State>> Discover() {
  base::Result<daemonstate::State> state = daemonstate::Read();
  if (!state.ok()) return state.error();
  return std::pair{New(state->address, state->token), *state};
}

}  // namespace tv::apiclient
