// End to end under a virtual X display (xvfb-run): the real program, the
// real tessavine, keys through XTEST (xdotool) and screenshots (ImageMagick).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/command.h"
#include "base/context.h"
#include "base/filepath.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/testing.h"
#include "x_test_display.h"

namespace tv::desktop {
namespace {

using ::testing::HasSubstr;

// kDrawPatience bounds the waits for a window and its pages: the web engine
// starts several processes and lays the page out, which a busy machine can
// take a minute to do.
constexpr std::chrono::seconds kDrawPatience{120};

// Sh runs a helper program and gives its standard output ("" on failure).
std::string Sh(std::vector<std::string> argv) {
  base::Command cmd(std::move(argv));
  cmd.stderr_io = base::Stdio::Null();
  base::Result<std::string> out = cmd.Output(base::Background());
  return out.ok() ? *out : std::string();
}

// Shot saves a PNG of window w and gives the colour of its pixel (x, y).
std::string Shot(XWindow w, const std::string& path, int x = 8, int y = 8) {
  Sh({"import", "-window", std::to_string(w), path});
  return std::string(base::TrimRightSpace(
      Sh({"convert", path, "-format",
          "%[pixel:p{" + std::to_string(x) + "," + std::to_string(y) + "}]", "info:"})));
}

// TextWidth is the width of what differs from the background in a PNG.
int TextWidth(const std::string& path) {
  return std::atoi(Sh({"convert", path, "-trim", "-format", "%w", "info:"}).c_str());
}

// BandHeight is how many rows at the top of a PNG's right edge share the top
// row's colour: the page's header bar, whose height follows the zoom.
int BandHeight(const std::string& path) {
  std::istringstream rows(Sh({"convert", path, "-crop", "1x400+1270+0", "-depth", "8", "txt:-"}));
  std::string line, first;
  int height = 0;
  while (std::getline(rows, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::string colour = line.substr(line.find(':') + 1);
    if (first.empty()) first = colour;
    if (colour != first) break;
    ++height;
  }
  return height;
}

class DesktopTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The daemon that ensure-running started outlives the window by design.
    base::Result<std::string> state = base::ReadFile(base::Join(home(), "daemon.json"));
    if (state.ok()) {
      const size_t at = state->find("\"pid\":");
      if (at != std::string::npos) {
        const int pid = std::atoi(state->c_str() + at + 6);
        if (pid > 0) ::kill(pid, SIGTERM);
      }
    }
  }

  std::string home() const { return base::Join(dir_.path().string(), "home"); }
  std::string config() const { return base::Join(dir_.path().string(), "config"); }
  std::string zoom_file() const {
    return base::Join(config(), "tessavine-desktop", "desktop.json");
  }
  std::string Path(const std::string& name) const { return base::Join(dir_.path().string(), name); }

  // Start runs the desktop program at program with our test environment.
  std::unique_ptr<base::Command> Start(const std::string& program, const std::string& path) {
    auto cmd = std::make_unique<base::Command>(std::vector<std::string>{program});
    std::vector<std::string> env = base::Environ();
    base::SetEnvEntry(env, "XDG_CONFIG_HOME", config());
    base::SetEnvEntry(env, "TESSAVINE_HOME_DIR", home());
    base::SetEnvEntry(env, "TESSAVINE_ADDR", "127.0.0.1:0");
    base::SetEnvEntry(env, "PATH", path);
    // The daemon that ensure-running starts logs every request: what the
    // window's page asked, and how it was answered.
    base::SetEnvEntry(env, "TESSAVINE_LOG_LEVEL", "debug");
    cmd->env = env;
    cmd->stdout_io = base::Stdio::Buffer(1 << 20);
    cmd->stderr_io = base::Stdio::Buffer(1 << 20);
    base::Error err = cmd->Start();
    EXPECT_FALSE(err) << err.message();
    return cmd;
  }

  // Exits waits for the program's exit status.
  int Exit(base::Command& cmd) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
    base::Error err = cmd.Wait(ctx);
    cancel();
    return base::ExitCode(err);
  }

  XWindow Window() {
    XWindow w = 0;
    base::WaitUntil([&] { return (w = x_.Find()) != 0; }, kDrawPatience);
    return w;
  }

  X x_;
  base::TempDir dir_;
};

constexpr const char* kDark = "srgb(27,29,33)";  // the program's own pages

// ShowsDaemonPage: the daemon's page has replaced the dark starting page and
// has drawn its text (the window's bare background trims to nothing).
bool ShowsDaemonPage(XWindow w, const std::string& path) {
  const std::string pixel = Shot(w, path);
  return !pixel.empty() && pixel != kDark && TextWidth(path) > 20;
}

// Keep is where a screenshot stays after the test for a person to look at.
std::string Keep(const std::string& name) {
  const std::string dir = base::Join(TV_SHOTS_DIR, "desktop-e2e");
  (void)base::MkdirAll(dir, 0755);
  return base::Join(dir, name);
}

TEST_F(DesktopTest, ShowsTheWebUIAndKeepsTheZoom) {
  ASSERT_TRUE(x_.ok()) << "no X display: run under xvfb-run -a";
  auto desktop = Start(TV_DESKTOP, "/usr/bin:/bin");
  XWindow w = Window();
  ASSERT_NE(w, 0u);
  EXPECT_THAT(x_.Title(w), ::testing::StartsWith("Tessavine "));
  const std::string first = Keep("webui.png");
  ASSERT_TRUE(base::WaitUntil([&] { return ShowsDaemonPage(w, first); }, kDrawPatience))
      << "see " << first;
  std::printf("screenshot of the web UI: %s\n", first.c_str());
  EXPECT_EQ(Sh({"identify", "-format", "%wx%h", first}), "1280x800");
  const int band1 = BandHeight(first);

  // Ctrl+= twice, into the page.
  Sh({"xdotool", "mousemove", "--window", std::to_string(w), "300", "300", "click", "1"});
  Sh({"xdotool", "key", "--delay", "100", "ctrl+equal", "ctrl+equal"});
  std::string saved;
  EXPECT_TRUE(base::WaitUntil([&] {
    base::Result<std::string> text = base::ReadFile(zoom_file());
    saved = text.ok() ? *text : "";
    return saved == R"({"zoom":1.2})";
  })) << saved;

  x_.Close(w);
  EXPECT_EQ(Exit(*desktop), 0);
  EXPECT_EQ(desktop->stderr_buffer(), "");

  // The page's own requests went through with the cookie alone: its event
  // stream, logged when the closed window ended it, was served, and
  // nothing was refused.
  const std::string daemon_log = base::Join(home(), "daemon.log");
  std::string logged;
  EXPECT_TRUE(base::WaitUntil(
      [&] {
        base::Result<std::string> text = base::ReadFile(daemon_log);
        logged = text.ok() ? *text : "";
        return logged.find("path=/api/events status=200") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << logged;
  EXPECT_THAT(logged, ::testing::Not(HasSubstr("status=401")));

  // The daemon outlives the window.
  base::Result<std::string> state = base::ReadFile(base::Join(home(), "daemon.json"));
  ASSERT_TRUE(state.ok());
  const int pid = std::atoi(state->c_str() + state->find("\"pid\":") + 6);
  EXPECT_EQ(::kill(pid, 0), 0) << "daemon " << pid << " is gone";

  // The next start attaches to that daemon and shows the page at 120 %.
  auto again = Start(TV_DESKTOP, "/usr/bin:/bin");
  w = Window();
  ASSERT_NE(w, 0u);
  const std::string second = Keep("webui-zoomed.png");
  ASSERT_TRUE(base::WaitUntil([&] { return ShowsDaemonPage(w, second); }, kDrawPatience))
      << "see " << second;
  std::printf("screenshot at 120 %%: %s\n", second.c_str());
  const int band2 = BandHeight(second);
  ASSERT_GT(band1, 0);
  const double ratio = static_cast<double>(band2) / band1;
  EXPECT_GT(ratio, 1.1) << band1 << " -> " << band2;
  EXPECT_LT(ratio, 1.3) << band1 << " -> " << band2;
  x_.Close(w);
  EXPECT_EQ(Exit(*again), 0);
}

// Copy puts the desktop program into folder, away from the built tessavine.
std::string CopyDesktop(const std::string& folder) {
  const std::string to = base::Join(folder, "tessavine-desktop");
  Sh({"cp", TV_DESKTOP, to});
  return to;
}

// HeadingWidth is the width of what the top 80 rows of a screenshot show:
// the heading of the program's own pages.
int HeadingWidth(const std::string& path) {
  return std::atoi(
      Sh({"convert", path, "-crop", "1280x80+0+0", "+repage", "-trim", "-format", "%w", "info:"})
          .c_str());
}

TEST_F(DesktopTest, NoTessavineShowsTheFailurePageAndExits1) {
  ASSERT_TRUE(x_.ok());
  const std::string program = CopyDesktop(dir_.path().string());
  // The second start reads a saved level of 120 %; the page follows it.
  int widths[2] = {0, 0};
  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE(run == 0 ? "no saved zoom" : "a saved zoom of 1.2");
    if (run == 1) {
      ASSERT_FALSE(base::MkdirAll(base::Dir(zoom_file()), 0755));
      ASSERT_FALSE(base::WriteFile(zoom_file(), R"({"zoom":1.2})"));
    }
    auto desktop = Start(program, "/usr/bin:/bin");
    XWindow w = Window();
    ASSERT_NE(w, 0u);
    const std::string shot = Keep(run == 0 ? "failure.png" : "failure-zoomed.png");
    // The error's text in the page's pre block, a light red on dark.
    EXPECT_TRUE(base::WaitUntil(
        [&] {
          Shot(w, shot);
          return Sh({"convert", shot, "-fill", "black", "+opaque", "srgb(242,184,181)", "-format",
                     "%[fx:maxima.r>0.5]", "info:"}) == "1";
        },
        kDrawPatience));
    std::printf("screenshot of the failure page: %s\n", shot.c_str());
    EXPECT_EQ(Shot(w, shot), kDark);
    widths[run] = HeadingWidth(shot);
    x_.Close(w);
    EXPECT_EQ(Exit(*desktop), 1);
    EXPECT_EQ(desktop->stderr_buffer(),
              "tessavine-desktop: ensuring daemon is running: exec: \"tessavine\": executable "
              "file not found in $PATH\n");
  }
  ASSERT_GT(widths[0], 0);
  const double ratio = static_cast<double>(widths[1]) / widths[0];
  EXPECT_GT(ratio, 1.1) << widths[0] << " -> " << widths[1];
  EXPECT_LT(ratio, 1.3) << widths[0] << " -> " << widths[1];
  EXPECT_EQ(*base::ReadFile(zoom_file()), R"({"zoom":1.2})") << "loading never writes";
}

TEST_F(DesktopTest, ClosingWhileEnsureRunningRunsWaitsForIt) {
  ASSERT_TRUE(x_.ok());
  const std::string program = CopyDesktop(dir_.path().string());
  const std::string started = Path("started"), release = Path("release");
  ASSERT_FALSE(
      base::WriteFile(base::Join(dir_.path().string(), "tessavine"),
                      "#!/bin/sh\n: > '" + started +
                          "'\n"
                          "i=0; while [ ! -e '" +
                          release +
                          "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
                          "printf '{\"url\":\"http://127.0.0.1:9/\",\"spawned\":false}\\n'\n",
                      0755));
  ASSERT_EQ(::chmod(base::Join(dir_.path().string(), "tessavine").c_str(), 0755), 0);
  auto desktop = Start(program, "/usr/bin:/bin");
  XWindow w = Window();
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(base::WaitUntil([&] { return ::access(started.c_str(), F_OK) == 0; }));
  x_.Close(w);
  ASSERT_TRUE(base::WaitUntil([&] { return x_.Find() == 0; })) << "the window stays";
  EXPECT_EQ(::kill(desktop->pid(), 0), 0) << "the program waits for ensure-running";
  ASSERT_FALSE(base::WriteFile(release, ""));
  EXPECT_EQ(Exit(*desktop), 0);
  EXPECT_EQ(desktop->stderr_buffer(), "");
}

TEST_F(DesktopTest, NoDisplayIsAWebviewFailure) {
  base::Command desktop({TV_DESKTOP});
  std::vector<std::string> env = base::Environ();
  base::SetEnvEntry(env, "DISPLAY", ":none");
  base::UnsetEnvEntry(env, "WAYLAND_DISPLAY");
  desktop.env = env;
  desktop.stderr_io = base::Stdio::Buffer(1 << 20);
  base::Error err = desktop.Run(base::Background());
  EXPECT_EQ(base::ExitCode(err), 1);
  EXPECT_THAT(desktop.stderr_buffer(),
              ::testing::StartsWith("tessavine-desktop: could not open a system webview ("));
  EXPECT_THAT(desktop.stderr_buffer(), HasSubstr("WebKitGTK 4.1"));
}

}  // namespace
}  // namespace tv::desktop
