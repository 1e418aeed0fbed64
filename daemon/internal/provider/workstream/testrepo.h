#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/command.h"
#include "base/context.h"
#include "base/fs.h"
#include "base/unicode.h"
#include "git/git_testing.h"

// Test helpers for packages that drive git: real repositories in temporary
// folders, with git's user and system configuration shut out.
namespace tv::provider::testrepo {

using git::testing::IsolateGit;

// Git runs git in dir and fails the test when git does; it gives the trimmed output.
inline std::string Git(const std::filesystem::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  base::Command cmd(args);
  cmd.dir = dir.string();
  base::Result<std::string> out = cmd.CombinedOutput(base::Background());
  if (!out.ok()) {
    ADD_FAILURE() << "git " << args[1] << " in " << dir << ": " << out.error().message();
    return "";
  }
  return std::string(base::TrimSpace(*out));
}

// InitRepo makes a repository on branch main, with one commit unless empty.
inline void InitRepo(const std::filesystem::path& dir, bool with_commit = true) {
  std::filesystem::create_directories(dir);
  Git(dir, {"init", "-q", "-b", "main"});
  if (with_commit) Git(dir, {"commit", "-q", "--allow-empty", "-m", "first"});
}

// Patient holds a context whose deadline is an hour away. Given one, a folder
// listing is bounded by it instead of by the capture limit (half a second
// without settings), which git can overrun on a loaded machine.
class Patient {
 public:
  Patient() {
    std::tie(ctx_, cancel_) = base::WithTimeout(base::Background(), std::chrono::hours(1));
  }
  ~Patient() { cancel_(); }
  Patient(const Patient&) = delete;
  Patient& operator=(const Patient&) = delete;
  const base::Context& ctx() const { return ctx_; }

 private:
  base::Context ctx_;
  base::Context::CancelFunc cancel_;
};

}  // namespace tv::provider::testrepo
