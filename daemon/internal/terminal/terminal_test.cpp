/*
 * Tests the terminal package: its shell quoting, the scripts that enter a folder and keep a failed
 * command's window open, the AppleScript for macOS Terminal, and how a window command is chosen
 * from a preference, $TERMINAL and PATH. Shell-level tests run a real /bin/sh through ShellOutput
 * and compare what it prints. Emulator tests use a fixture that points PATH at a temporary bin
 * folder of fake executable scripts and unsets TERMINAL, so only the installed fakes can be found.
 * The launch test has a fake xterm record its own pid, session id and arguments to prove the
 * window runs in a session of its own.
 */
#include "terminal/terminal.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/command.h"
#include "base/fs.h"
#include "base/jsonutil.h"
#include "base/scoped_env.h"
#include "base/strings.h"
#include "base/testing.h"

namespace tv::terminal {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Words = std::vector<std::string>;

// Awkward words a shell line must carry through unchanged.
const Words kAwkward = {"",     "plain", "two words", "it's",  "\"dq\"",    "$HOME", "`id`",
                        "a\\b", "*",     "-e",        "x;y&z", "new\nline", "'",     "''"};

// ShellOutput runs argv with input on its standard input and gives its
// standard output. The input comes from a file: a child that exits without
// reading it must not break a pipe under the test.
std::string ShellOutput(const Words& argv, std::string_view input = "") {
  // The temporary folder and its stdin file live only for this call; the file is written before
  // the command starts.
  base::TempDir tmp;
  fs::path in = tmp.path() / "stdin";
  // WriteFile returns an error value, so false means the input was written.
  EXPECT_FALSE(base::WriteFile(in, input));
  base::Command cmd(argv);
  cmd.stdin_io = base::Stdio::File(in.string());
  // A failed run is reported by the EXPECT and yields "", so the caller's comparison still fails
  // with a readable diff.
  base::Result<std::string> out = cmd.Output(base::Background());
  EXPECT_TRUE(out.ok()) << out.error();
  return out.value_or("");
}

// Every word is single-quoted, even a plain one: an empty list joins to "", an empty word becomes
// '', and an embedded quote closes the quote, adds \' and reopens it.
TEST(ShellJoinTest, QuotesEveryWord) {
  const struct {
    Words args;
    const char* want;
  } cases[] = {
      {{}, ""},
      {{""}, "''"},
      {{"it's"}, R"('it'\''s')"},
      {{"a b", "c"}, "'a b' 'c'"},
      {{"$HOME", "\"q\""}, R"('$HOME' '"q"')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ShellJoin(c.args), c.want);
  }
}

// The for loop makes the shell split the joined line back into words; bracketing each printed word
// makes the empty word and the newline visible, so "" shows as [].
TEST(ShellJoinTest, ShellReadsBackTheSameWords) {
  std::string script = "for w in " + ShellJoin(kAwkward) + "; do printf '[%s]' \"$w\"; done";
  std::string want;
  for (const std::string& w : kAwkward) want += "[" + w + "]";
  EXPECT_EQ(ShellOutput({"/bin/sh", "-c", script}), want);
}

// Pins the exact text of each builder. CommandIn execs the command in place of the shell.
// ShellLineIn runs the line in a subshell and puts a newline before ")", so a trailing # comment
// cannot swallow the parenthesis. HoldOnStartupFailureIn holds only when the elapsed seconds,
// taken with date +%s, are under 10.
TEST(ShellLinesTest, ExactScripts) {
  EXPECT_THAT(CommandIn("", {"vim", "a b"}),
              ElementsAre("/bin/sh", "-c", "cd '' && exec 'vim' 'a b'"));
  EXPECT_THAT(ShellLineIn("/w x", "make test | tee log"),
              ElementsAre("/bin/sh", "-c",
                          "cd '/w x' && ( make test | tee log\n ); status=$?; [ \"$status\" -eq 0 "
                          "] || { printf '\\n[exited %s] press enter to close' \"$status\"; read "
                          "-r _; }"));
  EXPECT_THAT(HoldOnFailure({"run", "it's"}),
              ElementsAre("/bin/sh", "-c",
                          "'run' 'it'\\''s'; status=$?; [ \"$status\" -eq 0 ] || { printf "
                          "'\\n[exited %s] press enter to close' \"$status\"; read -r _; }"));
  EXPECT_THAT(HoldOnStartupFailureIn("/w", {"x"}),
              ElementsAre("/bin/sh", "-c",
                          "started=$(date +%s); cd '/w' && 'x'; status=$?; [ \"$status\" -eq 0 ] "
                          "|| [ $(($(date +%s) - started)) -ge 10 ] || { printf '\\n[exited %s] "
                          "press enter to close' \"$status\"; read -r _; }"));
}

// Each folder name holds characters the shell treats specially. The inner sh prints pwd, then each
// positional argument followed by "|"; the "sh" word becomes $0 and is not printed.
TEST(ShellLinesTest, CommandInEntersAwkwardFolders) {
  base::TempDir tmp;
  for (const char* name : {"with space", "it's", "$HOME", "\"q\"", "-dash"}) {
    SCOPED_TRACE(name);
    fs::path dir = tmp.path() / name;
    ASSERT_FALSE(base::MkdirAll(dir, 0755));
    Words argv = CommandIn(
        dir.string(), {"/bin/sh", "-c", "pwd; printf '%s|' \"$@\"", "sh", "a b", "it's", "$x"});
    EXPECT_EQ(ShellOutput(argv), dir.string() + "\na b|it's|$x|");
  }
}

TEST(ShellLinesTest, FailureHoldWaitsOnlyAfterAFailure) {
  const struct {
    Words argv;
    const char* want;
  } cases[] = {
      {HoldOnFailure({"true"}), ""},
      {HoldOnFailure({"/bin/sh", "-c", "exit 3"}), "\n[exited 3] press enter to close"},
      {ShellLineIn("/", "echo hi; false"), "hi\n\n[exited 1] press enter to close"},
      // A failure within the window holds; a zero window never does.
      {HoldStartupFailureIn(3600, "/", {"false"}), "\n[exited 1] press enter to close"},
      {HoldStartupFailureIn(0, "/", {"false"}), ""},
  };
  for (const auto& c : cases) {
    // The last word of each argv is the script or the command, which tells the cases apart in a
    // failure.
    SCOPED_TRACE(c.argv.back());
    // The hold ends with the user's Enter, so the script itself succeeds.
    EXPECT_EQ(ShellOutput(c.argv, "\n"), c.want);
  }
  // A folder that cannot be entered is a failure too (its status is the shell's).
  EXPECT_THAT(ShellOutput(ShellLineIn("/no/such/folder/x", "echo never"), "\n"),
              ::testing::StartsWith("\n[exited "));
}

// The shell-quoted line is escaped again for an AppleScript string: each backslash is doubled and
// each double quote gets a backslash, so 'it'\''s' appears as 'it'\\''s'. With a title, the result
// of do script is kept in newTab so its custom title can be set.
TEST(DarwinScriptTest, EscapesForAppleScript) {
  EXPECT_EQ(DarwinScript({"say", "\"hi\"", "it's"}, ""),
            "tell application \"Terminal\"\n"
            "\tactivate\n"
            "\tdo script \"'say' '\\\"hi\\\"' 'it'\\\\''s'\"\n"
            "end tell");
  EXPECT_EQ(DarwinScript({"a\\b"}, "my \"tab\""),
            "tell application \"Terminal\"\n"
            "\tactivate\n"
            "\tset newTab to do script \"'a\\\\b'\"\n"
            "\tset custom title of newTab to \"my \\\"tab\\\"\"\n"
            "end tell");
}

// Emulator lookups run against fake executables on a PATH of their own.
class EmulatorTest : public ::testing::Test {
 protected:
  // Members initialize in declaration order: bin_ needs dir_, and path_ needs bin_. Reordering
  // them would read unset paths.
  base::TempDir dir_;
  fs::path bin_ = dir_.path() / "bin";
  // PATH holds only bin_, so no emulator installed on the machine can be found.
  base::ScopedEnv path_{"PATH", bin_.string()};
  base::ScopedEnv terminal_{"TERMINAL", std::nullopt};

  void SetUp() override { ASSERT_FALSE(base::MkdirAll(bin_, 0755)); }
  // Writes an executable /bin/sh script whose body defaults to exit 0 and returns its full path,
  // which lookups are expected to put first in argv.
  std::string Install(const std::string& name, const std::string& body = "exit 0") {
    fs::path p = bin_ / name;
    EXPECT_FALSE(base::WriteFile(p, "#!/bin/sh\n" + body + "\n", 0755));
    return p.string();
  }
};

// Table order: automatic lookup tries emulators in this order, and EmulatorsOn lists them in it.
const char* const kLinuxIds[] = {
    "gnome-terminal", "konsole", "kitty", "alacritty", "ghostty",
    "xfce4-terminal", "wezterm", "foot",  "xterm",     "x-terminal-emulator"};

// All ten are installed, so each id resolves. wezterm and x-terminal-emulator get the same words
// with or without a title, and ghostty always gets its two fixed flags.
TEST_F(EmulatorTest, EachLinuxEmulatorGetsItsOwnWords) {
  for (const char* id : kLinuxIds) Install(id);
  const std::string b = bin_.string() + "/";
  const Words cmd = {"vim", "a b"};
  const struct {
    const char* id;
    Words titled;    // with the title "T x"
    Words untitled;  // without a title
  } cases[] = {
      {"gnome-terminal",
       {b + "gnome-terminal", "--title=T x", "--", "vim", "a b"},
       {b + "gnome-terminal", "--", "vim", "a b"}},
      {"konsole",
       {b + "konsole", "-p", "tabtitle=T x", "-e", "vim", "a b"},
       {b + "konsole", "-e", "vim", "a b"}},
      {"kitty", {b + "kitty", "--title", "T x", "vim", "a b"}, {b + "kitty", "vim", "a b"}},
      {"alacritty",
       {b + "alacritty", "--title", "T x", "-e", "vim", "a b"},
       {b + "alacritty", "-e", "vim", "a b"}},
      {"ghostty",
       {b + "ghostty", "--gtk-single-instance=false", "--confirm-close-surface=false",
        "--title=T x", "-e", "vim", "a b"},
       {b + "ghostty", "--gtk-single-instance=false", "--confirm-close-surface=false", "-e", "vim",
        "a b"}},
      {"xfce4-terminal",
       {b + "xfce4-terminal", "--title=T x", "-x", "vim", "a b"},
       {b + "xfce4-terminal", "-x", "vim", "a b"}},
      {"wezterm",
       {b + "wezterm", "start", "--", "vim", "a b"},
       {b + "wezterm", "start", "--", "vim", "a b"}},
      {"foot", {b + "foot", "--title", "T x", "vim", "a b"}, {b + "foot", "vim", "a b"}},
      {"xterm",
       {b + "xterm", "-title", "T x", "-e", "vim", "a b"},
       {b + "xterm", "-e", "vim", "a b"}},
      {"x-terminal-emulator",
       {b + "x-terminal-emulator", "-e", "vim", "a b"},
       {b + "x-terminal-emulator", "-e", "vim", "a b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // An emulator id with an empty custom command.
    Preference pref{c.id, ""};
    base::Result<Words> titled = WindowCommand("linux", pref, cmd, "T x");
    ASSERT_TRUE(titled.ok()) << titled.error();
    EXPECT_THAT(*titled, ElementsAreArray(c.titled));
    base::Result<Words> untitled = WindowCommand("linux", pref, cmd, "");
    ASSERT_TRUE(untitled.ok()) << untitled.error();
    EXPECT_THAT(*untitled, ElementsAreArray(c.untitled));
  }
}

// xterm is installed first but konsole comes earlier in the table, so konsole is picked. A fake
// that is not in the table is ignored.
TEST_F(EmulatorTest, AutoPicksTheFirstInstalledInTableOrder) {
  std::string xterm = Install("xterm");
  std::string konsole = Install("konsole");
  Install("not-an-emulator");
  base::Result<Words> argv = WindowCommand("linux", {}, {"top"}, "");
  ASSERT_TRUE(argv.ok()) << argv.error();
  EXPECT_THAT(*argv, ElementsAre(konsole, "-e", "top"));

  EmulatorList list = EmulatorsOn("linux");
  // automatic gives the display label ("Konsole"), not the id.
  EXPECT_EQ(list.automatic, "Konsole");
  ASSERT_EQ(list.emulators.size(), 10u);
  for (size_t i = 0; i < list.emulators.size(); ++i) {
    SCOPED_TRACE(kLinuxIds[i]);
    EXPECT_EQ(list.emulators[i].id, kLinuxIds[i]);
    EXPECT_EQ(list.emulators[i].installed,
              list.emulators[i].id == "konsole" || list.emulators[i].id == "xterm");
  }
  EXPECT_EQ(list.emulators[9].label, "System default, x-terminal-emulator");
}

// With an empty bin folder, the error names every table id in table order. A chosen emulator that
// is missing is reported by its label.
TEST_F(EmulatorTest, NothingInstalled) {
  base::Result<Words> argv = WindowCommand("linux", {}, {"top"}, "t");
  EXPECT_EQ(argv.error().message(),
            "no terminal emulator is installed; install one of gnome-terminal, konsole, kitty, "
            "alacritty, ghostty, xfce4-terminal, wezterm, foot, xterm, x-terminal-emulator, set "
            "$TERMINAL, or choose a custom command in Settings › Terminal");
  EmulatorList list = EmulatorsOn("linux");
  EXPECT_EQ(list.automatic, "");
  for (const Emulator& e : list.emulators) EXPECT_FALSE(e.installed) << e.id;

  base::Result<Words> chosen = WindowCommand("linux", {"ghostty", ""}, {"top"}, "");
  EXPECT_EQ(chosen.error().message(), "the chosen terminal emulator, Ghostty, is not installed");
}

// gnome-terminal is installed and comes first in the table, so each block shows $TERMINAL taking
// precedence over it.
TEST_F(EmulatorTest, TerminalVariableComesFirst) {
  Install("gnome-terminal");
  std::string kitty = Install("kitty");
  {
    SCOPED_TRACE("full path of a table emulator: its own words");
    base::ScopedEnv env("TERMINAL", kitty);
    EXPECT_THAT(WindowCommand("linux", {}, {"top"}, "T").value_or({}),
                ElementsAre(kitty, "--title", "T", "top"));
    // Here automatic reports "kitty" because of the variable, not the table lookup.
    EXPECT_EQ(EmulatorsOn("linux").automatic, "kitty");
  }
  {
    SCOPED_TRACE("a program outside the table: -e and the command");
    std::string mine = Install("myterm");
    // A bare name in $TERMINAL is resolved through PATH to the fake's full path.
    base::ScopedEnv env("TERMINAL", "myterm");
    EXPECT_THAT(WindowCommand("linux", {}, {"top"}, "T").value_or({}),
                ElementsAre(mine, "-e", "top"));
    EXPECT_EQ(EmulatorsOn("linux").automatic, "myterm");
  }
  {
    SCOPED_TRACE("a missing program is passed over");
    base::ScopedEnv env("TERMINAL", "no-such-term");
    // A name not found on PATH is skipped, and the table lookup picks GNOME Terminal.
    EXPECT_EQ(EmulatorsOn("linux").automatic, "GNOME Terminal");
  }
  {
    SCOPED_TRACE("macOS never reads it");
    base::ScopedEnv env("TERMINAL", kitty);
    EXPECT_EQ(WindowCommand("darwin", {}, {"top"}, "").value_or({}).at(0), "osascript");
  }
}

// Ids are matched exactly and per OS: "terminal" exists only on darwin and xterm only on linux.
// Capitalized "Auto" is rejected; the default preference encodes as lowercase "auto" (see the JSON
// test below).
TEST_F(EmulatorTest, PreferenceNamesAreExact) {
  Install("xterm");
  const struct {
    const char* os;
    Preference pref;
    const char* want_err;
  } cases[] = {
      {"linux", {"terminal", ""}, "unknown terminal emulator \"terminal\""},
      {"linux", {"Auto", ""}, "unknown terminal emulator \"Auto\""},
      {"darwin", {"Auto", ""}, "unknown terminal emulator \"Auto\""},
      {"darwin", {"xterm", ""}, "unknown terminal emulator \"xterm\""},
      {"linux", {"XTerm", ""}, "unknown terminal emulator \"XTerm\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.os) + " " + c.pref.emulator);
    EXPECT_EQ(WindowCommand(c.os, c.pref, {"x"}, "").error().message(), c.want_err);
  }
  EXPECT_TRUE(SupportedOn("linux", "xterm"));
  EXPECT_FALSE(SupportedOn("linux", "terminal"));
  EXPECT_TRUE(SupportedOn("darwin", "terminal"));
  EXPECT_FALSE(SupportedOn("darwin", "iterm"));
}

TEST_F(EmulatorTest, CustomTemplateAndMacOS) {
  // Each {command} in the template is replaced with the ShellJoin of argv, and the result runs
  // under /bin/sh -c. The title is not used.
  EXPECT_THAT(WindowCommand("linux", {"custom", "xterm -e {command}"}, {"vim", "a b"}, "ignored")
                  .value_or({}),
              ElementsAre("/bin/sh", "-c", "xterm -e 'vim' 'a b'"));
  EXPECT_THAT(
      WindowCommand("linux", {"custom", "st {command} || {command}"}, {"x"}, "").value_or({}),
      ElementsAre("/bin/sh", "-c", "st 'x' || 'x'"));
  EXPECT_THAT(WindowCommand("darwin", {"terminal", ""}, {"top"}, "").value_or({}),
              ElementsAre("osascript", "-e", DarwinScript({"top"}, "")));
  // macOS lists a single emulator, Terminal, always marked installed, even though PATH holds no
  // such program.
  EmulatorList mac = EmulatorsOn("darwin");
  EXPECT_EQ(mac.automatic, "Terminal");
  ASSERT_EQ(mac.emulators.size(), 1u);
  EXPECT_EQ(mac.emulators[0].id, "terminal");
  EXPECT_TRUE(mac.emulators[0].installed);
}

// $SHELL is trimmed; a blank or unset value, a folder, or a name found nowhere falls back to
// /bin/sh. A missing absolute path falls back to looking up its base name on PATH.
TEST_F(EmulatorTest, InteractiveShellFallsBack) {
  std::string zsh = Install("zsh");
  const struct {
    std::optional<std::string> shell;
    std::string want;
  } cases[] = {
      {std::nullopt, "/bin/sh"},
      {"  ", "/bin/sh"},
      {" " + zsh + " ", zsh},      // trimmed, then usable as it stands
      {"/gone/zsh", zsh},          // its name found on PATH
      {"zsh", zsh},                // not absolute, so looked up
      {bin_.string(), "/bin/sh"},  // a folder is not a shell
      {"/gone/fish", "/bin/sh"},   // nowhere at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell.value_or("(unset)"));
    base::ScopedEnv env("SHELL", c.shell);
    EXPECT_EQ(InteractiveShell(), c.want);
  }
  base::ScopedEnv env("SHELL", zsh);
  // ShellIn enters the folder and execs the resolved shell with -i.
  EXPECT_THAT(ShellIn("/w"), ElementsAre("/bin/sh", "-c", "cd '/w' && exec '" + zsh + "' '-i'"));
}

TEST_F(EmulatorTest, LaunchStartsTheWindowInASessionOfItsOwn) {
  fs::path out = dir_.path() / "out";
  // The sixth field of /proc/$$/stat is the session id. The record goes to a .tmp file and is then
  // moved into place, so the poll below never reads a half-written file. %%s is a literal %s for
  // printf.
  std::string record = base::Sprintf(
      "read -r _ _ _ _ _ sid _ < /proc/$$/stat\n"
      "printf '%%s\\n' \"$$\" \"$sid\" \"$@\" > %s.tmp\n"
      "/bin/mv %s.tmp %s",
      out, out, out);
  Install("xterm", record);
  int asked = 0;
  // The preference callback counts its calls, to show Launch reads it exactly once.
  OSLauncher launcher([&asked] {
    ++asked;
    return Preference{};
  });
  ASSERT_FALSE(launcher.Launch(base::Background(), {"vim", "a b"}, "my title"));
  EXPECT_EQ(asked, 1);
  // Polls every 10 ms for up to 3000 tries (30 s), because the window process runs on its own
  // after Launch returns.
  for (int i = 0; i < 3000 && !fs::exists(out); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  base::Result<std::string> text = base::ReadFile(out);
  ASSERT_TRUE(text.ok()) << text.error();
  Words lines = base::SplitLines(*text);
  // Seven lines: the pid, the session id and the five arguments.
  ASSERT_EQ(lines.size(), 7u) << *text;
  // A process whose pid equals its session id leads that session.
  EXPECT_EQ(lines[0], lines[1]) << "the window should lead its own session";
  EXPECT_THAT(Words(lines.begin() + 2, lines.end()),
              ElementsAre("-title", "my title", "-e", "vim", "a b"));
}

TEST_F(EmulatorTest, LaunchErrors) {
  int asked = 0;
  OSLauncher launcher([&asked] {
    ++asked;
    return Preference{"custom", "{command}"};
  });
  // An empty command is rejected before the preference is read.
  EXPECT_EQ(launcher.Launch(base::Background(), {}, "t").message(), "empty command");
  EXPECT_EQ(asked, 0) << "the preference is read only for a real command";

  // A missing xterm is named by its label, which is "xterm".
  OSLauncher missing([] { return Preference{"xterm", ""}; });
  EXPECT_EQ(missing.Launch(base::Background(), {"x"}, "").message(),
            "the chosen terminal emulator, xterm, is not installed");
}

// Decoding starts from the given preference: a null field keeps its start value, and a non-string
// emulator is an error.
TEST(PreferenceJsonTest, DecodesOverTheStart) {
  Preference start{"custom", "st {command}"};
  base::Result<Preference> got = PreferenceFromJson(
      base::ParseJson(R"({"emulator": "kitty", "command": null})").value(), start);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, (Preference{"kitty", "st {command}"}));
  EXPECT_FALSE(PreferenceFromJson(base::ParseJson(R"({"emulator": 3})").value()).ok());
  EXPECT_EQ(base::DumpJson(ToJson(Preference{})), R"({"emulator":"auto","command":""})");
}

TEST(EmulatorListJsonTest, Shape) {
  // An aggregate of automatic and the emulators, each as id, label and installed.
  EmulatorList list{"kitty", {{"kitty", "kitty", true}, {"foot", "foot", false}}};
  EXPECT_EQ(base::DumpJson(ToJson(list)),
            R"({"automatic":"kitty","emulators":[{"id":"kitty","label":"kitty","installed":true},)"
            R"({"id":"foot","label":"foot","installed":false}]})");
}

}  // namespace
}  // namespace tv::terminal
