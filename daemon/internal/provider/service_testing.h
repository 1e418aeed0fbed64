#pragma once

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.h"
#include "opener/opener.h"
#include "provider/core.h"
#include "provider/registry.h"
#include "provider/service.h"
#include "provider/workstream/testrepo.h"
#include "store/store.h"
#include "terminal/terminal.h"

// Fixtures of the Service's tests, and the one way they reach its internals.
namespace tv::provider::testing {

namespace fs = std::filesystem;

// ServicePeer reaches into a Service for tests: its bookkeeping of work in
// flight, its background jobs and lifetime, its parts and host helpers.
class ServicePeer {
 public:
  explicit ServicePeer(Service& service) : s_(service) {}

  WorkInFlight& work() const { return s_.work_; }
  [[nodiscard]] base::Error GoBackground(std::function<void()> work) const {
    return s_.GoBackground(std::move(work));
  }
  const base::Context& lifetime() const { return s_.lifetime_; }
  base::Error RestartRefusal(const SessionRef& ref, const domain::Session& session,
                             std::string_view option_id) const {
    return s_.RestartRefusal(ref, session, option_id);
  }

  const std::shared_ptr<Registry>& registry() const { return s_.registry_; }
  const std::shared_ptr<Reconciler>& reconciler() const { return s_.reconciler_; }
  const std::shared_ptr<Core>& core() const { return s_.core_; }

  void SetTerm(std::shared_ptr<terminal::Launcher> term) const { s_.term_ = std::move(term); }
  void SetOpener(std::shared_ptr<opener::Opener> opener) const { s_.opener_ = std::move(opener); }
  void SetGoFinishCreate(std::function<void(std::function<void()>)> go) const {
    s_.go_finish_create_ = std::move(go);
  }

 private:
  Service& s_;
};

// Recorder is a folder of stub host programs: each records its arguments,
// each ended by a NUL byte, in a file "<name>.<pid>" of the folder once it has run.
class Recorder {
 public:
  // Installs the stubs and puts the folder first on PATH (once per process).
  explicit Recorder(const fs::path& dir, const std::vector<std::string>& names) : dir_(dir) {
    fs::create_directories(dir);
    for (const std::string& name : names) {
      const fs::path stub = dir / name;
      std::ofstream(stub) << "#!/bin/sh\n"
                          << "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$0.tmp.$$\"\n"
                          << "mv \"$0.tmp.$$\" \"$0.$$\"\n";
      fs::permissions(stub, fs::perms::owner_all);
    }
    const char* path = ::getenv("PATH");
    ::setenv("PATH", (dir.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }
  // Runs gives the recorded argument lists of name's runs so far.
  std::vector<std::vector<std::string>> Runs(const std::string& name) const {
    std::vector<std::vector<std::string>> out;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(dir_, ec)) {
      const std::string file = e.path().filename().string();
      if (!file.starts_with(name + ".") || file.find(".tmp.") != std::string::npos) continue;
      std::ifstream in(e.path());
      std::vector<std::string> args;
      for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
      out.push_back(std::move(args));
    }
    return out;
  }
  // WaitRuns waits (20 s at most) until name ran count times.
  std::vector<std::vector<std::string>> WaitRuns(const std::string& name, size_t count) const {
    base::WaitUntil([&] { return Runs(name).size() >= count; });
    return Runs(name);
  }

 private:
  fs::path dir_;
};

// CountingOpener counts the paths handed over, then opens them for real.
class CountingOpener final : public opener::Opener {
 public:
  base::Error Open(const base::Context& ctx, std::string_view path) override {
    ++calls;
    return real_.Open(ctx, path);
  }
  std::atomic<int> calls{0};

 private:
  opener::OSOpener real_;
};

// Finishes keeps the background finishes of creates so a test runs them.
struct Finishes {
  std::mutex mu;
  std::vector<std::function<void()>> pending;
  void RunAll() {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lock(mu);
      run.swap(pending);
    }
    for (auto& f : run) f();
  }
};

// ServiceWorld is a store with the given projects (saving to saver, when
// given), a core provider whose managed folders live under root, and a
// Service whose create finishes wait in finishes.
struct ServiceWorld {
  ServiceWorld(const fs::path& root, std::vector<domain::Project> projects,
               std::shared_ptr<persist::Saver> saver = nullptr) {
    provider::testrepo::IsolateGit();
    store = store::New(std::move(projects), std::move(saver));
    registry = NewRegistry();
    core = std::make_shared<Core>((root / "workstreams").string());
    EXPECT_FALSE(registry->RegisterWorkstreamProvider(core));
    service = NewService(store, registry, base::Duration::zero());
    ServicePeer(*service).SetGoFinishCreate([f = finishes](std::function<void()> work) {
      std::lock_guard lock(f->mu);
      f->pending.push_back(std::move(work));
    });
  }
  ~ServiceWorld() {
    {
      // A finish never run holds the Service, which holds the finishes.
      std::lock_guard lock(finishes->mu);
      finishes->pending.clear();
    }
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(20));
    service->Shutdown(ctx);
    cancel();
  }
  std::shared_ptr<store::Store> store;
  std::shared_ptr<Registry> registry;
  std::shared_ptr<Core> core;
  std::shared_ptr<Service> service;
  std::shared_ptr<Finishes> finishes = std::make_shared<Finishes>();
};

inline domain::Project ProjectAt(const std::string& id, const fs::path& dir, bool git) {
  domain::Project p;
  p.id = id;
  p.name = dir.filename().string();
  p.path = dir.string();
  p.git_backed = git;
  return p;
}

}  // namespace tv::provider::testing
