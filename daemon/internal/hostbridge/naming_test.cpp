/*
 * Table tests for the naming layer: run and earlier directories per system and environment,
 * hashing of the state base, socket and exit-record names, the legacy directory, the fallbacks of
 * RunEnv::Current, and which targets are valid. Almost every case builds its RunEnv by hand and
 * passes it to NewFor; one test reads the real environment under ScopedEnv.
 */
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/scoped_env.h"
#include "hostbridge/hostbridge.h"

namespace tv::hostbridge {
namespace {

// H works out the digest on its own with SHA256Hex, so the expectations do not reuse Digest12.
std::string H(std::string_view s) { return base::SHA256Hex(s).substr(0, 12); }

TEST(NamingTest, RunAndEarlierDirectoriesByEnvironment) {
  const std::string h = H("/data/local");
  struct Case {
    const char* name;
    // In these cases the four values read as system, runtime dir, home and temp dir.
    RunEnv env;
    std::string run_dir;
    std::string earlier_dir;
    bool in_runtime_dir;
  } cases[] = {
      // macOS keeps its sockets under the state base unless XDG_RUNTIME_DIR is set.
      {"darwin, home",
       {"darwin", "", "/Users/u", "/tmp"},
       "/data/local/run",
       "/Users/u/.local/state/tessavine-" + h,
       false},
      {"darwin, no home",
       {"darwin", "", "", "/var/tmp"},
       "/data/local/run",
       "/var/tmp/tessavine-" + h,
       false},
      {"darwin, runtime dir",
       {"darwin", "/run/user/501", "/Users/u", "/tmp"},
       "/run/user/501/tessavine-" + h,
       "/run/user/501/tessavine-" + h,
       true},
      {"linux, runtime dir",
       {"linux", "/run/user/0", "/root", "/tmp"},
       "/run/user/0/tessavine-" + h,
       "/run/user/0/tessavine-" + h,
       true},
      {"linux, home",
       {"linux", "", "/home/u", "/tmp"},
       "/home/u/.local/state/tessavine-" + h,
       "/home/u/.local/state/tessavine-" + h,
       false},
      {"linux, no home",
       {"linux", "", "", "/tmp"},
       "/tmp/tessavine-" + h,
       "/tmp/tessavine-" + h,
       false},
  };
  // Each case checks all three outputs, so a change to one directory rule shows which environment
  // it affected.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime r = NewFor("/data/local", c.env);
    EXPECT_EQ(r.run_dir(), c.run_dir);
    EXPECT_EQ(r.earlier_dir(), c.earlier_dir);
    EXPECT_EQ(r.in_runtime_dir(), c.in_runtime_dir);
  }
}

TEST(NamingTest, StateBaseIsHashedInItsAbsoluteCleanForm) {
  RunEnv env{"linux", "/run/user/0", "/root", "/tmp"};
  // A trailing slash or a dot element must not move the sockets of one base.
  EXPECT_EQ(NewFor("/data/local/", env).run_dir(), NewFor("/data/./local", env).run_dir());
  // A relative base is made absolute against the working directory.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The expectation joins the working directory and "state" before hashing, as NewFor does with a
  // relative base.
  EXPECT_EQ(NewFor("state", env).run_dir(),
            "/run/user/0/tessavine-" + H(std::string(cwd) + "/state"));
}

TEST(NamingTest, SocketsOfTargetsAndBases) {
  RunEnv env{"linux", "/run/user/0", "/root", "/tmp"};
  Runtime a = NewFor("/data/a", env);
  Runtime b = NewFor("/data/b", env);
  EXPECT_NE(a.run_dir(), b.run_dir());
  const std::string target = "tv-0a1b2c3d-aaaa-4bbb-8ccc-0123456789ab";
  // Nothing listens on the earlier layout here, so the current one is in use.
  EXPECT_EQ(a.Location(target), a.run_dir() + "/" + H(target) + ".sock");
  EXPECT_NE(a.Location(target), b.Location(target));
  EXPECT_EQ(SocketName(target), H(target) + ".sock");

  Runtime mac = NewFor("/data/local", {"darwin", "", "/Users/u", "/tmp"});
  // On darwin with no runtime directory, sockets sit under the state base itself.
  EXPECT_EQ(mac.Location(target), "/data/local/run/" + H(target) + ".sock");
}

TEST(NamingTest, ExitRecordBesideItsSocket) {
  const char* const cases[][2] = {
      {"/run/x/abc.sock", "/run/x/abc.exit.json"},
      // Only a final ".sock" is replaced.
      {"/run/x.sock/abc", "/run/x.sock/abc.exit.json"},
      {"/run/x/abc", "/run/x/abc.exit.json"},
  };
  for (const auto& [sock, want] : cases) {
    SCOPED_TRACE(sock);
    EXPECT_EQ(ExitFile(sock), want);
  }
}

TEST(NamingTest, LegacyDirectoryByEnvironment) {
  // These three cases cover the runtime dir, HOME and temp dir branches of LegacyRunDir in turn.
  EXPECT_EQ(LegacyRunDir({"linux", "/run/user/0", "/root", "/tmp"}), "/run/user/0/tessavine");
  EXPECT_EQ(LegacyRunDir({"darwin", "", "/Users/u", "/tmp"}),
            "/Users/u/.local/state/tessavine/run");
  EXPECT_EQ(LegacyRunDir({"linux", "", "", "/var/tmp"}), "/var/tmp/tessavine-bridge");
}

TEST(NamingTest, CurrentEnvironmentFallsBackToSlashTmp) {
  // A nullopt value unsets TMPDIR and HOME, while an empty XDG_RUNTIME_DIR is read as empty.
  base::ScopedEnv tmpdir("TMPDIR", std::nullopt);
  base::ScopedEnv xdg("XDG_RUNTIME_DIR", "");
  base::ScopedEnv home("HOME", std::nullopt);
  RunEnv env = RunEnv::Current();
  EXPECT_EQ(env.temp_dir, "/tmp");
  EXPECT_EQ(env.xdg_runtime_dir, "");
  EXPECT_EQ(env.home, "");
}

TEST(NamingTest, TargetsMustBeSafeFileNames) {
  struct Case {
    const char* target;
    bool ok;
  } cases[] = {
      {"tv-0a1b2c3d-aaaa-4bbb-8ccc-0123456789ab", true},
      {"zrv-0123456789abcdef0123", true},
      {"A.b_c-9", true},
      {"...", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../escape", false},
      {"a/b", false},
      {"a b", false},
      {"caf\xc3\xa9", false},
      {"a\nb", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // UTF-8, spaces, slashes and newlines are rejected, while "..." is accepted.
    EXPECT_EQ(ValidTarget(c.target), c.ok);
  }
}

}  // namespace
}  // namespace tv::hostbridge
