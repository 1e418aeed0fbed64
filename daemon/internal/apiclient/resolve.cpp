// Where a request goes: the authority's host resolved here, each address
// told as this machine's or not, and the check of a connection's far end.

#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "apiclient/transfer.h"
#include "base/format.h"
#include "base/ip.h"
#include "base/strings.h"

namespace tv::apiclient::internal {

namespace {

using namespace std::chrono_literals;

// A lookup by name runs on the C library's resolver threads, so that the
// request's context bounds the wait. One still running when the wait ends
// cannot be stopped: it stays here, reachable, until a later lookup finds
// it ended and frees it.
struct Lookup {
  std::string host;
  addrinfo hints{};
  gaicb cb{};
};
void Abandon(Lookup* lookup) {
  static std::mutex mu;
  // Never destroyed: a resolver thread may still write into a lookup at exit.
  static auto* const abandoned = new std::vector<Lookup*>();  // guarded by mu
  std::lock_guard lock(mu);
  std::erase_if(*abandoned, [](Lookup* l) {
    if (gai_error(&l->cb) == EAI_INPROGRESS) return false;
    if (l->cb.ar_result != nullptr) freeaddrinfo(l->cb.ar_result);
    delete l;
    return true;
  });
  abandoned->push_back(lookup);
}

struct AddrInfoFree {
  void operator()(addrinfo* ai) const {
    if (ai != nullptr) freeaddrinfo(ai);
  }
};
using AddrInfo = std::unique_ptr<addrinfo, AddrInfoFree>;

base::Error LookupError(std::string_view host, int code) {
  if (code == EAI_NONAME || code == EAI_NODATA)
    return base::Errorf("lookup %s: no such host", host);
  return base::Errorf("lookup %s: %s", host, gai_strerror(code));
}

// Numeric reads host as an address in any form the C library takes (the
// short and numeric IPv4 forms among them); nothing when it is a name.
base::Result<AddrInfo> Numeric(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* out = nullptr;
  int code = getaddrinfo(host.c_str(), nullptr, &hints, &out);
  if (code == EAI_NONAME) return AddrInfo();
  if (code != 0) return LookupError(host, code);
  return AddrInfo(out);
}

base::Result<AddrInfo> ByName(const base::Context& ctx, const std::string& host) {
  auto lookup = std::make_unique<Lookup>();
  lookup->host = host;
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->cb.ar_name = lookup->host.c_str();
  lookup->cb.ar_request = &lookup->hints;
  gaicb* list[] = {&lookup->cb};
  sigevent none{};
  none.sigev_notify = SIGEV_NONE;
  if (int code = getaddrinfo_a(GAI_NOWAIT, list, 1, &none); code != 0)
    return LookupError(host, code);
  while (gai_error(&lookup->cb) == EAI_INPROGRESS && !ctx.Done()) {
    // In slices: a cancel has no way to wake the wait.
    auto slice = std::chrono::milliseconds(ctx.PollTimeout());
    if (slice < 0ms || slice > 50ms) slice = 50ms;
    if (slice < 1ms) slice = 1ms;
    timespec ts{0, static_cast<long>(std::chrono::nanoseconds(slice).count())};
    const gaicb* waiting[] = {&lookup->cb};
    (void)gai_suspend(waiting, 1, &ts);
  }
  int code = gai_error(&lookup->cb);
  if (code == EAI_INPROGRESS) {
    const int cancel = gai_cancel(&lookup->cb);
    if (cancel == EAI_NOTCANCELED) {
      Abandon(lookup.release());
      return base::Errorf("lookup %s: %w", host, ctx.Err());
    }
    if (cancel == EAI_CANCELED) return base::Errorf("lookup %s: %w", host, ctx.Err());
    code = gai_error(&lookup->cb);  // it ended meanwhile
  }
  AddrInfo out(lookup->cb.ar_result);
  lookup->cb.ar_result = nullptr;
  if (base::Error err = ctx.Err()) return base::Errorf("lookup %s: %w", host, err);
  if (code != 0) return LookupError(host, code);
  return out;
}

Target TargetOf(const sockaddr* addr, socklen_t len, int port) {
  Target t;
  std::memcpy(&t.addr, addr, std::min<size_t>(len, sizeof t.addr));
  t.len = len;
  if (t.addr.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in&>(t.addr).sin_port = htons(static_cast<uint16_t>(port));
  else
    reinterpret_cast<sockaddr_in6&>(t.addr).sin6_port = htons(static_cast<uint16_t>(port));
  std::optional<base::IP> ip = base::IPOf(addr, len);
  t.local = !ip || base::OnThisMachine(*ip);
  return t;
}

}  // namespace

base::Result<std::pair<std::string, int>> SplitAuthority(std::string_view authority) {
  std::string_view host, port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return base::Error::New("malformed address");
    host = authority.substr(1, close - 1);
    authority.remove_prefix(close + 1);
    if (authority.starts_with(':'))
      port = authority.substr(1);
    else if (!authority.empty())
      return base::Error::New("malformed address");
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  } else {
    host = authority;
  }
  int number = 80;
  if (!port.empty()) {
    number = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || number > 65535) break;
      number = number * 10 + (c - '0');
    }
    if (number <= 0 || number > 65535 || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos)
      return base::Errorf("invalid port %q", port);
  }
  if (host.empty() || host.find('\0') != std::string_view::npos)
    return base::Errorf("malformed address %q", host);
  return std::pair{std::string(host), number};
}

base::Result<std::vector<Target>> Resolve(const base::Context& ctx, std::string_view authority) {
  base::Result<std::pair<std::string, int>> split = SplitAuthority(authority);
  if (!split.ok()) return split.error();
  const auto& [host, port] = *split;
  AddrInfo found;
  if (base::ToLowerASCII(host) == "localhost") {
    // This machine by name, whatever a resolver might say.
    std::vector<Target> both;
    for (const char* ip : {"127.0.0.1", "::1"}) {
      base::Result<AddrInfo> one = Numeric(ip);
      if (one.ok() && *one) both.push_back(TargetOf((*one)->ai_addr, (*one)->ai_addrlen, port));
    }
    return both;
  }
  base::Result<AddrInfo> numeric = Numeric(host);
  if (!numeric.ok()) return numeric.error();
  if (*numeric) {
    found = std::move(*numeric);
  } else {
    base::Result<AddrInfo> named = ByName(ctx, host);
    if (!named.ok()) return named.error();
    found = std::move(*named);
  }
  std::vector<Target> targets;
  for (const addrinfo* ai = found.get(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    Target t = TargetOf(ai->ai_addr, ai->ai_addrlen, port);
    const bool seen = std::any_of(targets.begin(), targets.end(), [&](const Target& o) {
      return o.len == t.len && std::memcmp(&o.addr, &t.addr, t.len) == 0;
    });
    if (!seen) targets.push_back(t);
  }
  if (targets.empty()) return base::Errorf("lookup %s: no address", host);
  return targets;
}

base::Error VetPeer(const base::Context& ctx, int fd, const PeerCheck& check) {
  if (!check) return {};
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  // A peer that cannot be read (gone already) is vetted: the check says why.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
    std::optional<base::IP> ip = base::IPOf(reinterpret_cast<const sockaddr*>(&peer), len);
    if (ip && !base::OnThisMachine(*ip)) return {};
  }
  return check(ctx, fd);
}

}  // namespace tv::apiclient::internal
