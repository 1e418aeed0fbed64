// The dumped screen against tmux's for the same bytes: the two must agree
// row for row (colours aside). Left out on purpose: writing over the second
// half of a wide character, where terminals differ (the capture blanks the
// first half as xterm does; tmux 3.3a keeps it).

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/command.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/testing.h"
#include "sbridge/capture/capture.h"

namespace tv::sbridge::capture {
namespace {

constexpr int kCols = 80;
constexpr int kRows = 24;

// Tmux is one tmux server of the test's own, with no status line.
class Tmux {
 public:
  explicit Tmux(const base::TempDir& dir)
      : dir_(dir.path().string()), sock_(dir_ + "/tmux.sock") {
    std::ofstream(dir_ + "/tmux.conf") << "set -g status off\n";
  }
  ~Tmux() { (void)Run({"kill-server"}); }

  base::Result<std::string> Run(std::vector<std::string> args) {
    std::vector<std::string> argv = {"tmux", "-S", sock_, "-f", dir_ + "/tmux.conf"};
    argv.insert(argv.end(), args.begin(), args.end());
    base::Command cmd(argv);
    return cmd.Output(base::Background());
  }

  // Screen shows bytes in a fresh window and returns capture-pane's rows
  // once tmux has read them all (the title set after them has arrived).
  base::Result<std::string> Screen(const std::string& name, const std::string& bytes) {
    const std::string file = dir_ + "/" + name;
    std::ofstream(file, std::ios::binary) << bytes;
    const std::string mark = "done-" + name;
    const std::string shell = base::Sprintf(
        "stty -opost; cat '%s'; printf '\\033]2;%s\\007'; exec sleep 600", file, mark);
    if (base::Result<std::string> r =
            Run({"new-session", "-d", "-s", name, "-x", std::to_string(kCols), "-y",
                 std::to_string(kRows), shell});
        !r.ok()) {
      return r.error();
    }
    const bool seen = base::WaitUntil([&] {
      base::Result<std::string> title = Run({"display", "-p", "-t", name, "#{pane_title}"});
      return title.ok() && base::TrimRight(*title, "\n") == mark;
    });
    if (!seen) return base::Errorf("tmux never showed %s", name);
    return Run({"capture-pane", "-p", "-t", name});
  }

 private:
  std::string dir_;
  std::string sock_;
};

std::vector<std::string> Rows(std::string_view text) {
  std::vector<std::string> rows = base::Split(base::TrimRight(text, "\n"), "\n");
  while (rows.size() < static_cast<size_t>(kRows)) rows.emplace_back();
  return rows;
}

// LongSession is a run of an agent's work: a spinner redrawn in place,
// coloured tool output that scrolls, a boxed prompt drawn with cursor moves.
std::string LongSession() {
  std::string out = "\x1b[1m\xe2\x97\x8f Reading files\x1b[0m\r\n";
  const char* spin[] = {"\xe2\xa0\x8b", "\xe2\xa0\x99", "\xe2\xa0\xb9", "\xe2\xa0\xb8"};
  for (int i = 0; i < 40; i++) {
    out += base::Sprintf("\r\x1b[2K%s Working (%ds)", spin[i % 4], i);
    if (i % 3 == 0) {
      out += base::Sprintf(
          "\r\x1b[2K\x1b[38;5;%dm  src/file_%02d.cpp\x1b[0m \x1b[32m+%d\x1b[0m \x1b[31m-%d\x1b[0m "
          "\xe6\x9b\xb4\xe6\x96\xb0\xe3\x81\x97\xe3\x81\xbe\xe3\x81\x97\xe3\x81\x9f\r\n",
          16 + i, i, i * 3, i % 7);
    }
  }
  out += "\r\x1b[2K\r\n\x1b[s";
  out += "\x1b[19;1H\xe2\x95\xad" + base::Repeat("\xe2\x94\x80", 60) + "\xe2\x95\xae";
  out += "\x1b[20;1H\xe2\x94\x82 > \x1b[7m \x1b[27m\x1b[20;62H\xe2\x94\x82";
  out += "\x1b[21;1H\xe2\x95\xb0" + base::Repeat("\xe2\x94\x80", 60) + "\xe2\x95\xaf";
  out += "\x1b[22;3H\x1b[2m? for shortcuts\x1b[0m\x1b[u\x1b[A(saved)";
  return out;
}

TEST(TmuxTest, ScreensAgreeRowForRow) {
  if (!base::LookPath("tmux").ok()) GTEST_SKIP() << "tmux is not installed";
  base::TempDir dir;
  Tmux tmux(dir);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"scosc", "l1\r\nl2\r\nl3\x1b[s\x1b[1;1HX\x1b[uB\r\nC"},
      {"colours",
       "\x1b[1;31merror\x1b[0m: \x1b[38;5;208mwarn\x1b[0m \x1b[38;2;10;200;30mtrue\x1b[0m "
       "\x1b[4;3mstyled\x1b[0m\r\n\x1b[44m  bg  \x1b[0m\x1b[K end"},
      {"box",
       "\xe2\x94\x8c\xe2\x94\x80\xe2\x94\x80\xe2\x94\x90\r\n\xe2\x94\x82" "ab\xe2\x94\x82\r\n"
       "\xe2\x94\x94\xe2\x94\x80\xe2\x94\x80\xe2\x94\x98 \xe2\x96\x88\xe2\x96\x91 \xe2\x9c\x93"},
      {"cursor",
       "0123456789\x1b[5D\x1b[Kab\x1b[2;5Hx\x1b[3Cy\x1b[Bz\x1b[10;10H\x1b[1J\x1b[12;1Hq\x1b[2A"
       "w\x1b[1Gv\rline\x1b[3;1H\x1b[2Kredrawn\tTab\x1b[6;70Hhello world wraps here"},
      {"cjk",
       "\xe4\xb8\xad\xe6\x96\x87\xe6\xb5\x8b\xe8\xaf\x95 \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e "
       "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4\r\n" +
           base::Repeat("x", 79) + "\xe4\xb8\xad\r\n\xe4\xb8\xad\x1b[3;1Hx"},
      {"scrolling", [] {
         std::string s;
         for (int i = 0; i < 40; i++) s += base::Sprintf("line %d\r\n", i);
         return s + "\x1b[5;10r\x1b[10;1H\nin region\x1b[r\x1b[24;1Hlast";
       }()},
      {"alternate", "main\x1b[?1049h\x1b[H\x1b[2Jfull screen app\x1b[5;5H\x1b[1;36mmenu"},
      {"session", LongSession()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cap = Capture::New(kCols, kRows);
    cap->Feed(c.bytes);
    base::Result<std::string> want = tmux.Screen(c.name, c.bytes);
    ASSERT_TRUE(want.ok()) << want.error();
    const std::vector<std::string> got_rows = Rows(cap->Snapshot().screen);
    const std::vector<std::string> want_rows = Rows(*want);
    ASSERT_EQ(got_rows.size(), want_rows.size());
    for (size_t r = 0; r < got_rows.size(); r++) {
      EXPECT_EQ(got_rows[r], want_rows[r]) << "row " << r + 1;
    }
  }
}

}  // namespace
}  // namespace tv::sbridge::capture
