/*
 * Tests the folder chooser at three layers. DialogCommands is checked for the argument lists it
 * builds for each OS. Interpret is checked for how it maps a run's output and error to a path,
 * ErrCancelled or a wrapped failure. OSChooser is run end to end against fake shell-script dialogs
 * on a PATH of their own. The fakes record their arguments in a file, so a test can check both
 * what ran and whether a program ran at all. Context cancellation is tested both before the dialog
 * starts and while it waits.
 */
#include "filedialog/filedialog.h"

#include <filesystem>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/command.h"
#include "base/fs.h"
#include "base/scoped_env.h"
#include "base/strings.h"
#include "base/testing.h"

namespace tv::filedialog {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

TEST(DialogCommandsTest, DarwinAsksAppleScriptForAFolder) {
  const struct {
    const char* start;
    const char* script;
  } cases[] = {
      {"", "POSIX path of (choose folder with prompt \"Select a project folder\")"},
      {"/Users/me/src",
       "POSIX path of (choose folder with prompt \"Select a project folder\" default location "
       "POSIX file \"/Users/me/src\")"},
      // A quote or backslash in the folder must not end the string literal.
      {R"(/a"b\c)",
       R"(POSIX path of (choose folder with prompt "Select a project folder" default location POSIX file "/a\"b\\c"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    std::vector<DialogCommand> cmds = DialogCommands("darwin", c.start);
    // Darwin offers exactly one helper, so there is nothing to fall back to there.
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].kind, HelperKind::kAppleScript);
    EXPECT_THAT(cmds[0].argv, ElementsAre("osascript", "-e", c.script));
  }
}

TEST(DialogCommandsTest, ToolkitsOpenInsideTheStartFolder) {
  // HOME is pinned because kdialog opens at the home folder when no start folder is given.
  base::ScopedEnv home("HOME", "/home/u");
  // Both spellings give zenity the same --filename=/a/b/, because one trailing slash is trimmed
  // and one is added; kdialog gets start unchanged.
  for (const char* start : {"/a/b/", "/a/b"}) {
    SCOPED_TRACE(start);
    std::vector<DialogCommand> cmds = DialogCommands("linux", start);
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].kind, HelperKind::kToolkit);
    EXPECT_THAT(cmds[0].argv, ElementsAre("zenity", "--file-selection", "--directory",
                                          "--title=Select a project folder", "--filename=/a/b/"));
    EXPECT_EQ(cmds[1].kind, HelperKind::kToolkit);
    EXPECT_THAT(cmds[1].argv, ElementsAre("kdialog", "--getexistingdirectory", start, "--title",
                                          "Select a project folder"));
  }
  std::vector<DialogCommand> bare = DialogCommands("linux", "");
  EXPECT_THAT(bare[0].argv, ElementsAre("zenity", "--file-selection", "--directory",
                                        "--title=Select a project folder"));
  EXPECT_EQ(bare[1].argv[2], "/home/u");
  // With HOME unset, HomeDir gives no value, so value_or falls back to "/".
  base::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(DialogCommands("linux", "")[1].argv[2], "/");
}

// Exited builds an ExitError with a chosen status and error text, so Interpret can be fed any exit
// without running a program.
base::Error Exited(int code, std::string stderr_text) {
  auto node = std::make_shared<base::ExitError>();
  node->message = base::Sprintf("exit status %d", code);
  node->exit_code = code;
  node->stderr_text = std::move(stderr_text);
  return base::Error(std::move(node));
}

TEST(InterpretTest, TellsChoiceCancelAndFailureApart) {
  const base::Error other = base::Error::New("boom");
  // Toolkit status 1 is a cancel unless its error output names a startup failure; AppleScript
  // status 1 needs "user canceled" or -128. Any other status, or an error that is not an exit, is
  // a failure with the trimmed error output appended after a colon.
  const struct {
    const char* name;
    HelperKind kind;
    const char* output;
    base::Error run_err;
    const char* want;  // the path, or "" for ErrCancelled, or the error text
    bool ok;
  } cases[] = {
      {"choice is trimmed", HelperKind::kToolkit, "  /a/b/ \n", {}, "/a/b/", true},
      {"first of several", HelperKind::kToolkit, "one|two\n", {}, "one", true},
      {"blank output", HelperKind::kToolkit, " \n\t", {}, "", false},
      {"toolkit silent status 1", HelperKind::kToolkit, "", Exited(1, ""), "", false},
      {"toolkit no display", HelperKind::kToolkit, "", Exited(1, "Gtk: Cannot open display: \n"),
       "native folder chooser failed: exit status 1: Gtk: Cannot open display:", false},
      {"toolkit other status", HelperKind::kToolkit, "", Exited(5, ""),
       "native folder chooser failed: exit status 5", false},
      {"applescript cancel", HelperKind::kAppleScript, "",
       Exited(1, "execution error: User Canceled. (-128)"), "", false},
      {"applescript number only", HelperKind::kAppleScript, "", Exited(1, "error -128"), "", false},
      {"applescript other", HelperKind::kAppleScript, "", Exited(1, " syntax error \n"),
       "native folder chooser failed: exit status 1: syntax error", false},
      {"cancel text needs status 1", HelperKind::kAppleScript, "", Exited(2, "User canceled"),
       "native folder chooser failed: exit status 2: User canceled", false},
      {"not an exit", HelperKind::kToolkit, "", other, "native folder chooser failed: boom", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> got = Interpret(c.kind, c.output, c.run_err);
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, c.want);
    } else if (std::string_view(c.want).empty()) {
      EXPECT_TRUE(base::Is(got.error(), ErrCancelled)) << got.error();
    } else {
      EXPECT_EQ(got.error().message(), c.want);
      EXPECT_FALSE(base::Is(got.error(), ErrCancelled));
      // The failure wraps run_err through %w, so base::Is still finds the original error.
      EXPECT_TRUE(base::Is(got.error(), c.run_err)) << "the run error is wrapped";
    }
  }
}

// The chooser runs against fake dialog programs on a PATH of their own.
class OSChooserTest : public ::testing::Test {
 protected:
  // Members initialize in declaration order: bin_ is built from dir_, and path_ from bin_.
  base::TempDir dir_;
  fs::path bin_ = dir_.path() / "bin";
  // PATH holds only the fake bin folder, so LookPath finds no real dialog and a program not faked
  // is truly missing.
  base::ScopedEnv path_{"PATH", bin_.string()};
  base::ScopedEnv home_{"HOME", "/home/u"};

  // MkdirAll returns an empty Error on success, hence ASSERT_FALSE; WriteFile below works the same
  // way.
  void SetUp() override { ASSERT_FALSE(base::MkdirAll(bin_, 0755)); }

  // Fake installs a dialog program that records its arguments, one a line,
  // in <name>.args and then runs body.
  void Fake(const std::string& name, const std::string& body) {
    // %% leaves a literal %s for the shell's printf, which writes each argument on its own line.
    // The .args file sits beside bin, not in it, so it is never found as a program; > overwrites
    // it on each run.
    std::string script = base::Sprintf("#!/bin/sh\nprintf '%%s\\n' \"$@\" > '%s'\n%s\n",
                                       (dir_.path() / (name + ".args")).string(), body);
    ASSERT_FALSE(base::WriteFile(bin_ / name, script, 0755));
  }
  std::vector<std::string> ArgsOf(const std::string& name) {
    base::Result<std::string> text = base::ReadFile(dir_.path() / (name + ".args"));
    // A missing .args file means the program never ran, which reads as an empty list.
    return text.ok() ? base::SplitLines(*text) : std::vector<std::string>{};
  }
};

TEST_F(OSChooserTest, ZenityChoiceCancelAndStartupFailure) {
  const struct {
    const char* name;
    const char* body;
    const char* want;  // the path, "" for ErrCancelled, else the error text
    bool ok;
  } cases[] = {
      {"choice", "echo '/home/u/my project'", "/home/u/my project", true},
      {"cancel", "exit 1", "", false},
      {"no display", "echo 'cannot open display' >&2; exit 1",
       "native folder chooser failed: exit status 1: cannot open display", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each iteration rewrites the zenity script and builds a fresh chooser.
    Fake("zenity", c.body);
    OSChooser chooser;
    // "/start" must reach zenity as --filename=/start/.
    base::Result<std::string> got = chooser.ChooseDirectory(base::Background(), "/start");
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, c.want);
    } else if (std::string_view(c.want).empty()) {
      EXPECT_TRUE(base::Is(got.error(), ErrCancelled)) << got.error();
    } else {
      EXPECT_EQ(got.error().message(), c.want);
    }
    // In every case (the choice and both failures) zenity must have run with the same arguments.
    EXPECT_THAT(ArgsOf("zenity"),
                ElementsAre("--file-selection", "--directory", "--title=Select a project folder",
                            "--filename=/start/"));
  }
}

// zenity fails with status 4. kdialog would print a path, but only the first program found on PATH
// is ever run.
TEST_F(OSChooserTest, ZenityFailureDoesNotFallBackToKdialog) {
  Fake("zenity", "exit 4");
  Fake("kdialog", "echo /wrong");
  OSChooser chooser;
  base::Result<std::string> got = chooser.ChooseDirectory(base::Background(), "");
  EXPECT_EQ(got.error().message(), "native folder chooser failed: exit status 4");
  EXPECT_TRUE(ArgsOf("kdialog").empty()) << "kdialog ran after zenity had run";
}

// zenity is not on PATH, so LookPath skips it and kdialog runs; with no start folder it opens at
// HOME.
TEST_F(OSChooserTest, KdialogWhenZenityIsMissing) {
  Fake("kdialog", "echo /home/u/picked");
  OSChooser chooser;
  base::Result<std::string> got = chooser.ChooseDirectory(base::Background(), "");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, "/home/u/picked");
  EXPECT_THAT(ArgsOf("kdialog"), ElementsAre("--getexistingdirectory", "/home/u", "--title",
                                             "Select a project folder"));

  // For a toolkit, exit 1 with no startup-failure text is a cancel.
  Fake("kdialog", "exit 1");
  EXPECT_TRUE(base::Is(chooser.ChooseDirectory(base::Background(), "/x").error(), ErrCancelled));
}

TEST_F(OSChooserTest, NoDialogProgramIsUnavailable) {
  // Not executable: found by name but not usable, so it does not count.
  ASSERT_FALSE(base::WriteFile(bin_ / "zenity", "#!/bin/sh\necho /x\n", 0644));
  OSChooser chooser;
  base::Result<std::string> got = chooser.ChooseDirectory(base::Background(), "");
  // ErrUnavailable comes back as is, not wrapped in the "native folder chooser failed" text.
  EXPECT_TRUE(base::Is(got.error(), ErrUnavailable)) << got.error();
  EXPECT_EQ(got.error().message(), "no native folder chooser on this host");
}

TEST_F(OSChooserTest, ContextEndClosesTheDialog) {
  // Ended before the dialog starts: nothing runs, the context's error.
  Fake("zenity", "exec sleep 60");
  // Cancelling at once means ctx.Err() is already set when ChooseDirectory checks it before Start.
  auto [ended, cancel_now] = base::WithCancel(base::Background());
  cancel_now();
  OSChooser chooser;
  base::Result<std::string> got = chooser.ChooseDirectory(ended, "");
  // The context error passes through Interpret as an error that is not an exit, so it gets the
  // failure prefix while base::Is still sees Canceled.
  EXPECT_EQ(got.error().message(), "native folder chooser failed: context canceled");
  EXPECT_TRUE(base::Is(got.error(), base::Canceled));
  // No .args file: the fake never started.
  EXPECT_TRUE(ArgsOf("zenity").empty());

  // Ended while the dialog is open: it is killed, and that exit is reported.
  const fs::path open = dir_.path() / "open";
  // The fake prints to stderr, then creates the marker so the test knows it is running, then execs
  // sleep. The exec makes SIGKILL hit the waiting process itself, not a shell parent.
  Fake("zenity", "echo closing >&2; : > '" + open.string() + "'; exec /bin/sleep 60");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // closer waits for the marker and then cancels, which makes OnCancel send SIGKILL while Wait is
  // blocked.
  std::jthread closer([&] {
    ASSERT_TRUE(base::WaitUntil([&] { return fs::exists(open); }));
    cancel();
  });
  got = chooser.ChooseDirectory(ctx, "");
  closer.join();
  // The kill is reported like any failed exit: the ExitError's message, then the trimmed error
  // output the fake printed.
  EXPECT_EQ(got.error().message(), "native folder chooser failed: signal: killed: closing");
  // As still finds the ExitError through the wrapping.
  EXPECT_NE(base::As<base::ExitError>(got.error()), nullptr);
}

}  // namespace
}  // namespace tv::filedialog
