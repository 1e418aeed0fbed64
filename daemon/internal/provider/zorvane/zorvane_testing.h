/*
 * ProviderTest builds each provider through NewWithBridge with its shared StubCLI, a StubRuntime
 * and a records path inside a fresh temporary folder. Tests steer the stubs by setting their
 * public fields before the provider starts calling, then read the atomic counters to see which
 * calls were made. The fixture swaps persist's sync hook for one that counts writes into writes_
 * for its lifetime and puts the previous hook back in its destructor.
 */
#pragma once

// Test doubles of the sandbox tool and the bridge runtime, and record
// makers, for the provider's tests.

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/executable.h"
#include "base/filepath.h"
#include "base/scoped_env.h"
#include "base/testing.h"
#include "persist/persist.h"
#include "provider/zorvane/provider.h"
#include "provider/zorvane/provider_testing.h"

namespace tv::provider::zorvane::testing {

// BuildDir is $TV_BUILD_DIR under CTest, else found from this program's place.
inline std::string BuildDir() {
  // An unset or empty TV_BUILD_DIR falls through to the path derived from the running test binary.
  std::string build = base::Getenv("TV_BUILD_DIR");
  if (!build.empty()) return build;
  base::Result<std::string> self = base::Executable();
  // The build folder is taken as four levels above the executable's folder: for /b/x/y/z/w/test,
  // Dir gives /b/x/y/z/w and the joined path leads back to /b.
  return base::Join(base::Dir(*self), "..", "..", "..", "..");
}

inline Container MakeContainer(const std::string& name, const std::string& dir,
                               const std::string& tool = "claude") {
  // Both directory and project_dir get dir, and the session is reported as running in the
  // background with no session name or options, so tests only vary the name, folder and tool.
  return Container{.name = name,
                   .tool = tool,
                   .directory = dir,
                   .project_dir = dir,
                   .status = "running",
                   .session_name = "",
                   .background = true,
                   .options = std::nullopt};
}

// Only the container is filled in; every other BridgeRecord field keeps its default.
inline BridgeRecord WithContainer(Container c) {
  BridgeRecord r;
  r.container = std::move(c);
  return r;
}

inline BridgeRecord MakeRecord(const std::string& name, const std::string& dir = "/work/p") {
  return WithContainer(MakeContainer(name, dir));
}

// StubCLI answers from its fields; set them before the calls start.
class StubCLI : public CLI {
 public:
  std::vector<std::string> AttachCommand(const std::string& container) override {
    return {"zorvane", "attach", container};
  }
  base::Error Available(const base::Context&) override { return base::Error(); }
  base::Result<ResolvedConfig> Config(const base::Context&, const std::string&,
                                      const std::string&, const std::vector<std::string>&) override {
    return ResolvedConfig{};
  }
  base::Result<std::string> ExecOutput(const base::Context&, const std::string&,
                                       const std::string&, const std::string&,
                                       const std::vector<std::string>&) override {
    return std::string();
  }
  base::Result<std::vector<sandboxschema::Feature>> Features(const base::Context&,
                                                             const std::string&) override {
    return std::vector<sandboxschema::Feature>{};
  }
  // Every call is counted, including those that arrive through ListSessions, and a set list_err is
  // returned in place of listed.
  base::Result<std::vector<Container>> ListAllSessions(const base::Context&,
                                                       const std::string&) override {
    ++lists;
    if (list_err) return list_err;
    return listed;
  }
  base::Result<std::vector<Container>> ListSessions(const base::Context& ctx,
                                                    const std::string& dir) override {
    // Delegating means lists counts per-directory and all-session listings alike, and both see the
    // same listed and list_err.
    return ListAllSessions(ctx, dir);
  }
  base::Error OpenIDE(const base::Context&, const std::string&, const std::string&,
                      const std::string&) override {
    return base::Error();
  }
  base::Result<std::string> Run(const base::Context&, const std::string&,
                                const RunOpts&) override {
    // Run always succeeds with the same container name, "c", whatever options are passed.
    return std::string("c");
  }
  // The call is counted before stop_err is returned, so a failed stop still shows in stops.
  base::Error Stop(const base::Context&, const std::string&) override {
    ++stops;
    return stop_err;
  }
  base::Result<std::vector<Tool>> Tools(const base::Context&) override {
    return std::vector<Tool>{};
  }

  base::Error stop_err;
  base::Error list_err;
  std::vector<Container> listed;
  // The counters are atomic so a test can read them while provider threads are still calling the
  // stub.
  std::atomic<int> stops{0};
  std::atomic<int> lists{0};
};

// StubRuntime starts and stops nothing; start_err forces a failed start.
// Snapshot runs on_snapshot when set, else answers snapshot_err or snapshot.
class StubRuntime : public BridgeRuntime {
 public:
  std::vector<std::string> AttachCommand(const std::string& target) override { return {target}; }
  base::Error Available(const base::Context&, const std::string&) override {
    return base::Error();
  }
  base::Error SendInput(const base::Context&, const std::string&, const std::string&) override {
    return base::Error();
  }
  base::Error SendKey(const base::Context&, const std::string&, const std::string&) override {
    return base::Error();
  }
  // The count rises before any branch, and on_snapshot takes precedence over snapshot_err, which
  // in turn takes precedence over snapshot.
  base::Result<sbridge::Snapshot> Snapshot(const base::Context& ctx,
                                           const std::string& target) override {
    ++snapshots;
    if (on_snapshot) return on_snapshot(ctx, target);
    if (snapshot_err) return snapshot_err;
    return snapshot;
  }
  base::Error Start(const base::Context&, const std::string&, const std::string&,
                    const std::vector<std::string>&) override {
    ++starts;
    return start_err;
  }
  base::Error Stop(const base::Context&, const std::string&) override {
    ++bridge_stops;
    return base::Error();
  }

  base::Error start_err;
  base::Error snapshot_err;
  sbridge::Snapshot snapshot;
  std::function<base::Result<sbridge::Snapshot>(const base::Context&, const std::string&)>
      on_snapshot;
  std::atomic<int> starts{0};
  std::atomic<int> bridge_stops{0};
  std::atomic<int> snapshots{0};
};

// ProviderTest loads providers over a records file in a temporary folder,
// with the stubs above, and counts the file's writes.
class ProviderTest : public ::testing::Test {
 protected:
  ProviderTest() {
    // The replacement hook captures this, which is why the destructor must restore the previous
    // hook before the fixture goes away.
    previous_sync_ = persist::SetSyncDir([this](const std::string&) {
      ++writes_;
      return base::Error();
    });
  }
  ~ProviderTest() override { persist::SetSyncDir(previous_sync_); }

  // A null runtime falls back to the fixture's runtime_. A failed load is reported through a
  // non-fatal EXPECT and yields nullptr, so callers must check the result before using it.
  std::unique_ptr<Provider> Load(std::shared_ptr<BridgeRuntime> runtime = nullptr) {
    base::Result<std::unique_ptr<Provider>> p =
        NewWithBridge(cli_, runtime ? runtime : runtime_, path_);
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? std::move(*p) : nullptr;
  }

  base::TempDir dir_;
  // This initializer relies on dir_ being declared, and so constructed, before path_.
  const std::string path_ = (dir_.path() / kRecordsFile).string();
  std::shared_ptr<StubCLI> cli_ = std::make_shared<StubCLI>();
  std::shared_ptr<StubRuntime> runtime_ = std::make_shared<StubRuntime>();
  std::atomic<int> writes_{0};
  persist::SyncDirFunc previous_sync_;
  const base::Context ctx_ = base::Background();
};

}  // namespace tv::provider::zorvane::testing
