#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/task.h"
#include "sbridge/proto/proto.h"
#include "sbridge/sbridge.h"
#include "sbridge/session/server.h"

// The serve verb: one bridge process holding one agent.
namespace tv::sbridge::bridgecli {

// How often the socket keeper looks for its socket file while it cannot
// watch the file's folder (it watches the folder for deletions otherwise).
inline constexpr base::Duration kSocketCheckInterval = std::chrono::seconds(1);
// How long an attached client may drain when the agent has ended.
inline constexpr base::Duration kAttachDrainTimeout = std::chrono::seconds(2);
// How long output is still read after the agent exits: a descendant that
// keeps the terminal open must not hold the bridge forever.
inline constexpr base::Duration kExitDrainTimeout = std::chrono::seconds(2);

// ErrSocketInUse: another bridge answers on the socket.
inline const base::Error ErrSocketInUse =
    base::Error::New("socket is served by another running bridge");

// CmdServe runs `bridge serve` with the arguments after "serve" and returns
// the agent's exit code, or 1 or 2 when it could not run one.
int CmdServe(const std::vector<std::string>& args);

// ParseSize reads "COLSxROWS", both sides 64-bit decimal integers above 0
// (the session clamps them to the sizes it uses).
base::Result<std::pair<int64_t, int64_t>> ParseSize(std::string_view s);

// EnvWithTERM is our environment with TERM=name last in place of any TERM
// entry; an empty name gives nullopt (the agent inherits ours unchanged).
std::optional<std::vector<std::string>> EnvWithTERM(std::string_view name);

// WriteExit writes rec as compact JSON to path + ".tmp" (mode 0600, never
// through a symbolic link) and renames it over path; nothing is flushed.
base::Error WriteExit(const std::string& path, const Exit& rec);

// FileID is a file's device and inode.
struct FileID {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FileID&) const = default;
};
// StatID is path's FileID, not following a final symbolic link.
base::Result<FileID> StatID(const std::string& path);

// SocketKeeper holds the bridge's socket file in place while the agent runs:
// a deleted socket is bound again within kSocketCheckInterval, and at the
// end only the keeper's own socket file is deleted.
class SocketKeeper {
 public:
  // Also is one more descriptor Watch waits on, so that one thread does
  // both: ready runs when fd is readable (every kSocketCheckInterval for a
  // negative fd), and Watch returns once it returns false.
  struct Also {
    int fd = -1;
    std::function<bool()> ready;
  };

  // Listen binds path (absolute) unless a bridge answers there already
  // (ErrSocketInUse). A leftover file is deleted only when dialling it found
  // nobody (no file, or the connection refused): a busy bridge whose dial
  // timed out keeps its socket.
  static base::Result<std::unique_ptr<SocketKeeper>> Listen(const std::string& path);
  ~SocketKeeper();  // Close
  SocketKeeper(const SocketKeeper&) = delete;
  SocketKeeper& operator=(const SocketKeeper&) = delete;

  // Serve has srv accept on the socket, and on the sockets Restore binds.
  void Serve(session::Server& srv);
  // Watch calls Restore whenever the socket file is deleted or moved away,
  // on the calling thread, until ctx ends or an Also says to stop. It
  // sleeps while nothing happens. Without a watch of its own on the folder
  // it looks every kSocketCheckInterval, except while watched() holds:
  // someone else then says when the socket file goes (a watcher's restore).
  void Watch(const base::Context& ctx, std::span<const Also> also,
             const std::function<bool()>& watched = nullptr);
  // Restore binds the socket again (making its folder, mode 0700) when its
  // path no longer exists; a path that exists, whatever it now is, is left.
  // False when it could not (the folder went again meanwhile): try later.
  bool Restore();
  // Close stops the listener, and deletes the socket file when it is still
  // the one the keeper bound. Not while Watch runs.
  void Close();

  const std::string& path() const { return path_; }

 private:
  explicit SocketKeeper(std::string path) : path_(std::move(path)) {}
  base::Error Bind();  // with mu_ held

  const std::string path_;
  std::mutex mu_;                        // serialises Serve, Restore and Close
  std::shared_ptr<proto::Listener> ln_;  // guarded by mu_
  FileID id_;                            // of ln_'s socket file, which it holds; guarded by mu_
  session::Server* srv_ = nullptr;       // guarded by mu_
  bool closed_ = false;                  // guarded by mu_
};

}  // namespace tv::sbridge::bridgecli
