#pragma once

// The watch connections of package hostbridge, internal to it.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/fs.h"
#include "base/task.h"

namespace tv::hostbridge {

// WatchHub keeps one watch connection to each bridge whose screen the
// daemon reads in sweeps. A bridge armed with the seq of the screen last
// read says when its screen is no longer that one, so a screen nobody
// changed is not read at all, and an idle bridge is never woken. One thread
// serves every connection; once a second it also looks for the socket files
// of the bridges it watches, and asks a bridge whose file is gone to bind
// it again (a watched bridge does not look itself). Bridges that predate
// watching, and sockets on paths too long to dial directly, are read on
// every sweep instead.
class WatchHub {
 public:
  // A watched screen is read again at least this often anyway, so a bridge
  // that stopped answering still shows in time.
  static constexpr base::Duration kRefresh = std::chrono::minutes(5);
  // A bridge that refused to be watched is asked again after this long.
  static constexpr base::Duration kRetry = std::chrono::minutes(1);
  // How often the watched bridges' socket files are looked for when their
  // folders cannot be watched.
  static constexpr base::Duration kSocketCheck = std::chrono::seconds(1);

  WatchHub();
  ~WatchHub();  // ends the thread and closes every connection
  WatchHub(const WatchHub&) = delete;
  WatchHub& operator=(const WatchHub&) = delete;

  // Unchanged tells that the screen read under key is still the one read
  // with seq: its watch is open and armed with seq, has sent no notice, and
  // that screen was read less than kRefresh ago.
  bool Unchanged(const std::string& key, const std::string& seq);
  // Arm arms the watch of key with seq, the seq of the screen just read at
  // sock, opening the watch (again, when the socket changed) first.
  void Arm(const std::string& key, const std::string& sock, const std::string& seq);
  // Forget closes and drops every watch of the bridge at sock: it has been
  // stopped, and a daemon that churns through sessions would otherwise keep
  // an entry per bridge it ever read.
  void Forget(std::string_view sock);
  // Size is how many bridges have an entry.
  size_t Size();

 private:
  struct Entry;
  void StartLocked();
  void Run(const base::Context& ctx);
  void Open(Entry& e);     // with mu_ held
  void Close(Entry& e);    // with mu_ held
  void Send(Entry& e, const std::string& line);  // with mu_ held
  void Receive(Entry& e);  // with mu_ held
  void CheckSockets();     // with mu_ held
  void WatchFolder(const std::string& sock);  // with mu_ held
  void FolderEvents();     // with mu_ held

  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Entry>> entries_;  // by key; guarded by mu_
  std::map<uint64_t, Entry*> by_id_;                       // guarded by mu_
  uint64_t next_id_ = 1;                                   // guarded by mu_
  base::UniqueFd epoll_;                                   // made with the thread
  base::UniqueFd wake_;                                    // eventfd: look at the entries again
  base::UniqueFd folders_;                                 // inotify of the sockets' folders
  std::map<int, std::string> folder_of_;                   // watch descriptor to folder; guarded by mu_
  bool check_sockets_ = false;  // a folder could not be watched: look every kSocketCheck; guarded by mu_
  base::Clock::time_point tidied_{};                       // guarded by mu_
  bool started_ = false;                                   // guarded by mu_
  base::TaskGroup group_;                                  // last: joined first
};

}  // namespace tv::hostbridge
