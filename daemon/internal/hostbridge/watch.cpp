/*
 * Keeps one non-blocking Unix-socket watch connection per key, served by one thread that
 * StartLocked launches on the first Arm. Callers ask Unchanged before reading a screen and call
 * Arm after it. Arm records the seq and wakes the thread through an eventfd; Run then opens the
 * connection if needed and sends the arm line. Run routes epoll events by key: 0 is the eventfd,
 * kFolderKey the inotify descriptor, and any other value an entry id looked up in by_id_. Entries
 * and maps are touched only under mu_, which Run holds except while it waits in epoll_wait.
 */
#include "hostbridge/watch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <stop_token>
#include <string_view>

#include "base/filepath.h"
#include "sbridge/proto/proto.h"

namespace tv::hostbridge {

namespace {

// Entries nobody has read for this long, with no watch open, are forgotten.
constexpr base::Duration kForget = std::chrono::minutes(10);
// The epoll key of the folders' inotify descriptor (children count from 1).
constexpr uint64_t kFolderKey = ~uint64_t{0};

}  // namespace

struct WatchHub::Entry {
  // kOpening lasts from the handshake until the bridge answers "ok"; kRefused survives Close, so
  // the retry time keeps its meaning.
  enum State { kClosed, kOpening, kOpen, kRefused };
  uint64_t id = 0;
  std::string sock;
  base::UniqueFd fd;
  State state = kClosed;
  std::string seq;       // the seq to arm with
  std::string sent;      // the seq the bridge was armed with last
  bool arm = false;      // seq is still to be sent
  bool changed = false;  // the bridge said its screen is no longer sent's
  base::Clock::time_point read{};   // when the screen was last read
  base::Clock::time_point retry{};  // refused: when to ask again
  std::string in;                   // a line begun
};

WatchHub::WatchHub() = default;

// Cancel stops Run's context, and Run's stop callback writes the eventfd so a blocked epoll_wait
// returns; Run then closes every connection before the join finishes.
WatchHub::~WatchHub() {
  group_.Cancel();
  (void)group_.Join(std::chrono::seconds(5));
}

// An unknown key, a connection that is not open, a pending arm, a change notice or a different seq
// all make the caller read the screen again.
bool WatchHub::Unchanged(const std::string& key, const std::string& seq) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  const Entry& e = *it->second;
  return e.state == Entry::kOpen && !e.arm && !e.changed && e.sent == seq &&
         base::Clock::now() - e.read < kRefresh;
}

void WatchHub::Arm(const std::string& key, const std::string& sock, const std::string& seq) {
  std::lock_guard lock(mu_);
  // The first Arm for a key creates its entry with a fresh id that is never reused, and by_id_
  // maps that id back to the entry for epoll events.
  std::unique_ptr<Entry>& slot = entries_[key];
  if (!slot) {
    slot = std::make_unique<Entry>();
    slot->id = next_id_++;
    by_id_[slot->id] = slot.get();
  }
  Entry& e = *slot;
  // read is refreshed by every Arm, so the kRefresh limit in Unchanged and the kForget tidy in Run
  // both count from the last arm.
  e.read = base::Clock::now();
  // The bridge is already armed with this seq on this socket and has not reported a change, so
  // there is nothing to send.
  if (e.sock == sock && e.state == Entry::kOpen && e.sent == seq && !e.changed) return;
  if (e.sock != sock) {
    // Close touches epoll_, which exists only once the thread has started; the new socket is
    // opened by Run on its next pass.
    if (started_) Close(e);  // the target's bridge serves elsewhere now
    e.sock = sock;
    e.state = Entry::kClosed;
  }
  e.seq = seq;
  e.arm = true;
  // Starting is tried again on each Arm until it succeeds; the eventfd write then makes Run look
  // at the arm flags without waiting for other traffic.
  StartLocked();
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

void WatchHub::Forget(std::string_view sock) {
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second->sock != sock) {
      ++it;
      continue;
    }
    // Closing first takes the descriptor out of epoll while the entry still exists; by_id_ is
    // cleared too, so a late event for this id is dropped.
    if (started_) Close(*it->second);
    by_id_.erase(it->second->id);
    it = entries_.erase(it);
  }
}

size_t WatchHub::Size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// Called with mu_ held. The eventfd is registered under key 0, which no entry takes because
// next_id_ starts at 1.
void WatchHub::StartLocked() {
  if (started_) return;
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!epoll_ || !wake_) return;  // no watching: every screen is read
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev);
  // Without inotify, or if it cannot join epoll, check_sockets_ makes Run poll every watched
  // socket file each kSocketCheck instead.
  folders_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ev.data.u64 = kFolderKey;
  if (!folders_ || ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, folders_.get(), &ev) != 0) {
    check_sockets_ = true;
  }
  // started_ becomes true only when the thread was actually launched.
  started_ = group_.Go("bridge-watch", [this](const base::Context& ctx) { Run(ctx); });
}

// One inotify watch serves every socket in a folder; the scan of folder_of_ returns early when the
// folder is already watched.
void WatchHub::WatchFolder(const std::string& sock) {
  if (check_sockets_) return;
  const std::string dir = base::Dir(sock);
  for (const auto& [wd, folder] : folder_of_) {
    if (folder == dir) return;
  }
  // IN_DELETE and IN_MOVED_FROM report a socket file removed or renamed away; IN_ONLYDIR makes the
  // call fail when the path is not a directory.
  const int wd = ::inotify_add_watch(folders_.get(), dir.c_str(),
                                     IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR | IN_EXCL_UNLINK);
  if (wd < 0) {
    check_sockets_ = true;  // out of watches: look for the files instead
    return;
  }
  folder_of_[wd] = dir;
}

void WatchHub::FolderEvents() {
  alignas(struct inotify_event) char buf[4096];
  for (;;) {
    // The descriptor is non-blocking, so this loop drains every queued event and ends when read
    // has nothing more (EAGAIN) or fails.
    const ssize_t got = ::read(folders_.get(), buf, sizeof buf);
    if (got <= 0) return;
    for (ssize_t off = 0; off < got;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
      // Each record is a fixed header followed by ev->len bytes of name, so off moves past both; a
      // 16-byte name advances it by the header size plus 16.
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      // IN_IGNORED means the kernel dropped this watch, for example because the folder was
      // removed, so its descriptor no longer names a folder.
      if (ev->mask & IN_IGNORED) folder_of_.erase(ev->wd);
      if (ev->mask & IN_Q_OVERFLOW) {
        CheckSockets();  // events were lost: look at every file
        continue;
      }
      auto dir = folder_of_.find(ev->wd);
      // Events for folders no longer known, and events that carry no file name, say nothing about
      // a socket and are skipped.
      if (dir == folder_of_.end() || ev->len == 0) continue;
      const std::string gone = base::Join(dir->second, ev->name);
      // Every open watch whose socket path is the removed file is asked to bind again; entries
      // that are still opening or closed are left alone.
      for (auto& [key, e] : entries_) {
        if (e->sock == gone && e->state == Entry::kOpen) {
          Send(*e, std::string(sbridge::proto::kRestore) + "\n");
        }
      }
    }
  }
}

// Called with mu_ held. A failure before epoll registration returns with fd unset, which leaves
// the screen to be read on every sweep.
void WatchHub::Open(Entry& e) {
  if (e.sock.size() > sbridge::proto::kMaxSunPath) return;  // dialled through a folder: not watched
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::copy(e.sock.begin(), e.sock.end(), sa.sun_path);
  // The address length counts the family field, the path and its terminating zero byte, which the
  // zero-initialised sa already holds.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + e.sock.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0) return;  // read instead
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = e.id;
  // The connection is registered under the entry's id before anything is sent, so the bridge's
  // reply is routed back to this entry.
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd.get(), &ev) != 0) return;
  e.fd = std::move(fd);
  e.state = Entry::kOpening;
  WatchFolder(e.sock);
  // A new connection starts with no partial line and no armed seq, so Unchanged stays false until
  // Run sends the arm line.
  e.in.clear();
  e.sent.clear();
  Send(e, sbridge::proto::Handshake{.kind = std::string(sbridge::proto::kWatch)}.String() + "\n");
}

// Called with mu_ held. Once closed, the entry answers false in Unchanged until it is armed on a
// new connection.
void WatchHub::Close(Entry& e) {
  if (e.fd) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, e.fd.get(), nullptr);
  e.fd.reset();
  // A refused entry keeps kRefused, so Run waits until retry before opening it again.
  if (e.state != Entry::kRefused) e.state = Entry::kClosed;
  e.changed = true;  // nobody says otherwise any more
}

void WatchHub::Send(Entry& e, const std::string& line) {
  // A line or two fit in any socket buffer; one that does not means the
  // bridge stopped reading: the watch ends, and its screen is read again.
  if (::send(e.fd.get(), line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
      static_cast<ssize_t>(line.size())) {
    Close(e);
  }
}

// At most 512 bytes are read per event; any rest stays queued and, because epoll is
// level-triggered here, wakes the loop again.
void WatchHub::Receive(Entry& e) {
  char buf[512];
  const ssize_t n = ::recv(e.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  // n == 0 is end of stream; any error other than EAGAIN or EINTR is treated the same way.
  if (n <= 0) {
    Close(e);  // the bridge has gone
    return;
  }
  e.in.append(buf, static_cast<size_t>(n));
  // Complete lines are handled in order and cut from in; a trailing partial line waits for the
  // next read.
  for (size_t nl; (nl = e.in.find('\n')) != std::string::npos;) {
    const std::string line = e.in.substr(0, nl);
    e.in.erase(0, nl + 1);
    // "ok" only moves kOpening to kOpen; a repeated "ok" on an open watch changes nothing.
    if (line == "ok" && e.state == Entry::kOpening) {
      e.state = Entry::kOpen;
    } else if (line == sbridge::proto::kChanged) {
      e.changed = true;
    } else if (line.starts_with("err ")) {  // a bridge that cannot be watched
      e.state = Entry::kRefused;
      // The return after Close skips any lines left in the buffer, since they belong to a
      // connection that no longer exists.
      e.retry = base::Clock::now() + kRetry;
      Close(e);
      return;
    }
  }
  // A partial line that reaches kMaxLineLen without a newline ends the watch.
  if (e.in.size() >= sbridge::proto::kMaxLineLen) Close(e);
}

// Called with mu_ held. Only a file that lstat reports as missing (ENOENT) counts as gone; other
// errors leave the watch alone.
void WatchHub::CheckSockets() {
  for (auto& [key, e] : entries_) {
    struct stat st;
    if (e->state == Entry::kOpen && ::lstat(e->sock.c_str(), &st) != 0 && errno == ENOENT) {
      Send(*e, std::string(sbridge::proto::kRestore) + "\n");
    }
  }
}

void WatchHub::Run(const base::Context& ctx) {
  std::stop_callback wake_on_stop(ctx.StopToken(), [this] {
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  });
  // While polling, epoll_wait times out every kSocketCheck (1000 ms), so socket files are looked
  // for even when no event arrives.
  const int check_ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kSocketCheck).count());
  base::Clock::time_point next_check = base::Clock::now() + kSocketCheck;
  epoll_event events[64];
  while (!ctx.Done()) {
    bool checking;
    {
      std::lock_guard lock(mu_);
      checking = check_sockets_;
    }
    const int n = ::epoll_wait(epoll_.get(), events, 64, checking ? check_ms : -1);
    // mu_ is taken only after the wait, so Arm and Unchanged are never blocked by an idle
    // epoll_wait.
    std::lock_guard lock(mu_);
    for (int i = 0; i < n; ++i) {
      const uint64_t key = events[i].data.u64;
      if (key == 0) {
        uint64_t drained;
        (void)!::read(wake_.get(), &drained, sizeof drained);
      } else if (key == kFolderKey) {
        FolderEvents();
      } else if (auto it = by_id_.find(key); it != by_id_.end() && it->second->fd) {
        Receive(*it->second);
      }
    }
    const base::Clock::time_point now = base::Clock::now();
    // Entries are opened and armed only here, on the thread; the flag is cleared first, so a
    // failed open or send is not retried until the next Arm.
    for (auto& [k, entry] : entries_) {
      Entry& e = *entry;
      if (!e.arm) continue;
      e.arm = false;
      // A refused bridge is reopened only once retry has passed; until then it stays unwatched and
      // its arm is dropped.
      if (!e.fd && (e.state != Entry::kRefused || now >= e.retry)) {
        e.state = Entry::kClosed;
        Open(e);
      }
      if (!e.fd) continue;  // not watched: its screen is read on every sweep
      Send(e, std::string(sbridge::proto::kArm) + " " + e.seq + "\n");
      e.sent = e.seq;
      // When Send closed the connection, fd is empty and changed stays true; otherwise the freshly
      // armed bridge has reported nothing yet.
      e.changed = !e.fd;
    }
    if (check_sockets_ && now >= next_check) {
      CheckSockets();
      next_check = now + kSocketCheck;
    }
    // Tidying runs at most once per kForget and drops only entries with no open connection that
    // were not armed in the last kForget.
    if (now - tidied_ > kForget) {  // targets nobody reads any more
      tidied_ = now;
      for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second->fd || now - it->second->read < kForget) {
          ++it;
          continue;
        }
        by_id_.erase(it->second->id);
        it = entries_.erase(it);
      }
    }
  }
  // On stop every connection is closed under the lock; the entries themselves remain until the hub
  // is destroyed.
  std::lock_guard lock(mu_);
  for (auto& [k, entry] : entries_) Close(*entry);
}

}  // namespace tv::hostbridge
