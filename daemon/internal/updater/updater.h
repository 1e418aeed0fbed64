#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

// Package updater lets the daemon replace its own executable with the newest
// build of its release channel: it finds and compares releases on the
// download server, downloads and verifies the release archive, swaps the new
// executable in by rename and execs into it.
namespace tv::updater {

// ErrUnsupported marks a build or platform that does not update itself.
inline const base::Error ErrUnsupported = base::Error::New("self-update is not supported");
// ErrNotWritable marks an executable the user cannot replace.
inline const base::Error ErrNotWritable = base::Error::New("not writable");

inline constexpr int64_t kMaxDownloadBytes = 256LL << 20;

// Config is what a build knows about itself. An empty channel is a package,
// app or source build, which never updates itself; an empty base URL is the
// built-in default.
struct Config {
  std::string version;  // "1.4.0", "1.5.0-rc.2"
  std::string commit;   // the commit hash, maybe with "-dirty"
  std::string channel;  // "stable", "rolling" or ""
  std::string base_url;
};

// Status is the answer of a release check.
struct Status {
  std::string channel;
  std::string current;  // the running build's label
  std::string latest;   // the latest build's short form
  bool update_available = false;
  std::string build;  // the latest build's full identifier (not shown)
};

// Updater checks for and installs releases. Implementations are immutable
// and safe to use from several threads.
class Updater {
 public:
  virtual ~Updater() = default;
  virtual base::Result<Status> Check(const base::Context& ctx) = 0;
  // Install puts status's build over target; the old file stays on failure.
  virtual base::Error Install(const base::Context& ctx, const Status& status,
                              const std::string& target) = 0;
  // Supported is empty when this build can update itself, else an error
  // wrapping ErrUnsupported that says why.
  virtual base::Error Supported() = 0;
};

// New builds the updater of config: a "stable" and a "rolling" source on
// config.base_url, for the platform this program was built for.
std::shared_ptr<Updater> New(const Config& config);

// ShortBuild shortens a commit hash to 7 digits (keeping "-dirty"), leaves
// other texts alone and calls an empty one "unknown".
std::string ShortBuild(std::string_view build);

// RestartFunc replaces the process by executable with args (without the
// program name) and env; it returns only on failure.
using RestartFunc = std::function<base::Error(const std::string& executable,
                                              const std::vector<std::string>& args,
                                              const std::vector<std::string>& env)>;

// ExecReplace is the real RestartFunc: it marks every descriptor above 2
// close-on-exec and execs; the error is "exec <path>: <reason>".
base::Error ExecReplace(const std::string& executable, const std::vector<std::string>& args,
                        const std::vector<std::string>& env);

// ResolvedExecutablePath is the running program's file, links resolved.
base::Result<std::string> ResolvedExecutablePath();

// ServiceHooks replace the Service's view of the world in tests; empty
// members are the real ones.
struct ServiceHooks {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<base::Result<std::string>()> executable_path;
  std::function<std::vector<std::string>()> args;  // without the program name
  RestartFunc restart;
};

// ApplyResult is what an update did: the version now installed (or the
// current one when nothing was newer) and whether it changed.
struct ApplyResult {
  std::string version;
  bool updated = false;
};

// Service is the daemon's updater for its whole run: a cached status check
// and the update itself.
class Service {
 public:
  static constexpr std::chrono::minutes kCheckTTL{5};
  static constexpr std::chrono::seconds kCheckErrorTTL{30};

  Service(std::shared_ptr<Updater> up, ServiceHooks hooks);

  // Check answers from the cache while it is fresh (5 minutes after a
  // success, 30 seconds after a failure), else asks the Updater; no lock is
  // held while it does.
  base::Result<Status> Check(const base::Context& ctx);

  // Apply checks, installs a newer build over the running executable, calls
  // on_ready with the new build's short form and restarts through restart
  // (the hooks' one when null). Errors of Supported and Install come back
  // unchanged; a failed restart is "restarting after update: ...".
  base::Result<ApplyResult> Apply(const base::Context& ctx,
                                  const std::function<void(const std::string&)>& on_ready,
                                  const RestartFunc& restart = nullptr);
  // restart is the restart of the hooks (ExecReplace in the program).
  const RestartFunc& restart() const { return hooks_.restart; }

 private:
  void Invalidate();

  std::shared_ptr<Updater> up_;
  ServiceHooks hooks_;
  std::mutex mu_;
  Status cached_;                                   // guarded by mu_
  base::Error cached_err_;                          // guarded by mu_
  bool cache_set_ = false;                          // guarded by mu_
  std::chrono::system_clock::time_point expires_;  // guarded by mu_
};

std::shared_ptr<Service> NewService(std::shared_ptr<Updater> up, ServiceHooks hooks = {});

}  // namespace tv::updater
