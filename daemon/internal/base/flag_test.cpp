/*
 * Tests FlagSet parsing, error messages, help handling, Set, Lookup, Visit and PrintDefaults. Most
 * tests build a fresh Vars, which defines one flag of each type and captures the set's output in a
 * string, so each test can check both the bound variables and the text written.
 */
#include "base/flag.h"

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tv::base {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Vars is one variable per flag type, bound to a set named "test".
struct Vars {
  std::string s;
  bool b = false;
  int n = 0;
  int64_t n64 = 0;
  unsigned u = 0;
  uint64_t u64 = 0;
  double f = 0;
  std::chrono::nanoseconds d{};
  std::vector<std::string> funcs;
  std::string out;
  // Members are built in declaration order, so the targets and out exist before fs, and fs is
  // destroyed first.
  FlagSet fs{"test"};

  Vars() {
    // Capturing the output lets tests assert that a successful parse writes nothing and that an
    // error writes its message and the usage.
    fs.SetOutput([this](std::string_view text) { out += text; });
    fs.String(&s, "s", "", "a string");
    fs.Bool(&b, "b", false, "a bool");
    fs.Int(&n, "n", 0, "a count");
    fs.Int64(&n64, "n64", 0, "");
    fs.Uint(&u, "u", 0, "");
    fs.Uint64(&u64, "u64", 0, "");
    // Naming this flag "F" sorts it first, since upper case precedes lower case in the map, so the
    // usage text starts with "  -F float".
    fs.Float64(&f, "F", 0, "");
    fs.Duration(&d, "d", 0s, "");
    // The func flag records each value it gets and fails on "bad", to test both paths.
    fs.Func("fn", "", [this](std::string_view v) -> Error {
      if (v == "bad") return Error::New("no good");
      funcs.emplace_back(v);
      return {};
    });
  }
};

TEST(FlagParseTest, EveryType) {
  Vars v;
  // "--n -22" takes "-22" as the value; "0o17" is 15, "1_000" is 1000 and "1m30s" is 90 seconds;
  // parsing stops at "extra".
  const Args args = {"-b",   "-s",   "hello",   "--n",   "-22",     "-n64=0x23", "-u",
                     "0o17", "-u64", "1_000",   "-F",    "2718e28", "-d",        "1m30s",
                     "-fn",  "one",  "-fn=two", "extra", "-n",      "5"};
  // An empty Error means success; on failure the captured output is printed.
  ASSERT_FALSE(v.fs.Parse(args)) << v.out;
  EXPECT_TRUE(v.b);
  EXPECT_EQ(v.s, "hello");
  EXPECT_EQ(v.n, -22);
  EXPECT_EQ(v.n64, 0x23);
  EXPECT_EQ(v.u, 15u);
  EXPECT_EQ(v.u64, 1000u);
  EXPECT_EQ(v.f, 2718e28);
  EXPECT_EQ(v.d, 90s);
  EXPECT_EQ(v.funcs, (Args{"one", "two"}));
  EXPECT_EQ(v.fs.Args(), (Args{"extra", "-n", "5"}));  // flags end at the first non-flag
  EXPECT_EQ(v.fs.NArg(), 3u);
  EXPECT_EQ(v.fs.Arg(2), "5");
  // An index past the end gives "".
  EXPECT_EQ(v.fs.Arg(3), "");
  EXPECT_TRUE(v.fs.Parsed());
  EXPECT_EQ(v.out, "");
}

TEST(FlagParseTest, WhereFlagsEnd) {
  struct Case {
    Args args;
    bool b;
    std::string s;
    Args rest;
  };
  // Each row is {args, expected b, expected s, expected remaining args}.
  const Case cases[] = {
      {{}, false, "", {}},
      {{"-b", "x"}, true, "", {"x"}},
      {{"-b", "false"}, true, "", {"false"}},      // a bool flag never takes the next argument
      {{"-b=false", "-s=a=b"}, false, "a=b", {}},  // only the first "=" splits
      {{"--s", "v", "rest"}, false, "v", {"rest"}},
      {{"-s", "-b"}, false, "-b", {}},  // a value may look like a flag
      {{"-s="}, false, "", {}},
      {{"x", "-b"}, false, "", {"x", "-b"}},
      {{"-", "-b"}, false, "", {"-", "-b"}},   // a lone "-" is an argument
      {{"--", "-b"}, false, "", {"-b"}},       // "--" is consumed
      {{"-b", "--", "--"}, true, "", {"--"}},  // ...only the first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Vars v;
    ASSERT_FALSE(v.fs.Parse(c.args)) << v.out;
    EXPECT_EQ(v.b, c.b);
    EXPECT_EQ(v.s, c.s);
    EXPECT_EQ(v.fs.Args(), c.rest);
  }
}

TEST(FlagParseTest, ErrorsAsGo) {
  // Each row pairs the arguments with the exact message Parse must return.
  const std::pair<Args, std::string> cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-n", "abc"}, R"(invalid value "abc" for flag -n: parse error)"},
      {{"-n=0x"}, R"(invalid value "0x" for flag -n: parse error)"},
      {{"-n="}, R"(invalid value "" for flag -n: parse error)"},
      {{"-n=3000000000"}, R"(invalid value "3000000000" for flag -n: value out of range)"},
      {{"-n64=9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -n64: value out of range)"},
      {{"-u=-1"}, R"(invalid value "-1" for flag -u: parse error)"},
      {{"-F=1e400"}, R"(invalid value "1e400" for flag -F: value out of range)"},
      {{"-F", "x"}, R"(invalid value "x" for flag -F: parse error)"},
      {{"-d", "5"}, R"(invalid value "5" for flag -d: parse error)"},  // a duration needs a unit
      {{"-fn", "bad"}, R"(invalid value "bad" for flag -fn: no good)"},
      {{"-b=maybe"}, R"(invalid boolean value "maybe" for -b: parse error)"},
      {{"-s", "x", "-n"}, "flag needs an argument: -n"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Vars v;
    Error err = v.fs.Parse(args);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), want);
    // Ordinary errors must not be mistaken for a help request.
    EXPECT_FALSE(Is(err, ErrHelp));
    // The message, a newline, then the usage.
    EXPECT_THAT(v.out, ::testing::StartsWith(want + "\nUsage of test:\n  -F float\n"));
  }
}

TEST(FlagParseTest, Help) {
  // "-h=1" also asks for help, because the value is ignored when the name is not defined.
  for (const char* arg : {"-h", "-help", "--help", "-h=1"}) {
    SCOPED_TRACE(arg);
    Vars v;
    int usage_calls = 0;
    // The custom usage replaces the default, so out stays empty and only the call count shows that
    // usage was printed.
    v.fs.SetUsage([&] { ++usage_calls; });
    EXPECT_TRUE(Is(v.fs.Parse(Args{arg}), ErrHelp));
    EXPECT_EQ(usage_calls, 1);
    EXPECT_EQ(v.out, "");  // no error line for help
  }
  EXPECT_EQ(ErrHelp.message(), "flag: help requested");

  // A set that defines -help gets the flag instead.
  Vars v;
  bool help = false;
  // Once "help" is defined, "-help" sets it like any bool, while "-h" is still undefined and asks
  // for help.
  v.fs.Bool(&help, "help", false, "show help");
  EXPECT_FALSE(v.fs.Parse(Args{"-help"}));
  EXPECT_TRUE(help);
  EXPECT_TRUE(Is(v.fs.Parse(Args{"-h"}), ErrHelp));
  // This set has no custom usage, so "-h" writes the default heading into out.
  EXPECT_THAT(v.out, ::testing::StartsWith("Usage of test:\n"));
}

TEST(FlagSetTest, SetLookupAndVisit) {
  Vars v;
  EXPECT_EQ(v.fs.Set("zz", "1").message(), "no such flag -zz");
  // Set returns the value's own cause without the "invalid value" wrapper that Parse adds.
  EXPECT_EQ(v.fs.Set("n", "abc").message(), "parse error");
  EXPECT_FALSE(v.fs.IsSet("n"));  // a failed Set does not count
  ASSERT_FALSE(v.fs.Set("n", "7"));
  EXPECT_EQ(v.n, 7);
  ASSERT_FALSE(v.fs.Parse(Args{"-s", "x", "-b"}));
  EXPECT_TRUE(v.fs.IsSet("n"));
  EXPECT_TRUE(v.fs.IsSet("b"));
  EXPECT_FALSE(v.fs.IsSet("d"));
  // Three flags are set: n through Set, and s and b through Parse.
  EXPECT_EQ(v.fs.NFlag(), 3u);

  std::vector<std::string> seen;
  v.fs.Visit([&](const Flag& f) { seen.push_back(f.name + "=" + f.value->String()); });
  EXPECT_EQ(seen, (Args{"b=true", "n=7", "s=x"}));  // in name order
  seen.clear();
  v.fs.VisitAll([&](const Flag& f) { seen.push_back(f.name); });
  // VisitAll covers every defined flag, upper case first, whether or not it was set.
  EXPECT_EQ(seen, (Args{"F", "b", "d", "fn", "n", "n64", "s", "u", "u64"}));

  const Flag* d = v.fs.Lookup("d");
  ASSERT_NE(d, nullptr);
  // A duration's default is recorded as its formatted text "0s".
  EXPECT_EQ(d->def_value, "0s");
  EXPECT_EQ(v.fs.Lookup("nope"), nullptr);
}

// ListValue is a caller-defined flag type, a list printed as "[a b]".
class ListValue : public FlagValue {
 public:
  // Set appends, so the items given at construction print as the default "[a b]" and later values
  // add to them.
  explicit ListValue(std::vector<std::string> items) : items_(std::move(items)) {}
  std::string String() const override {
    std::string s = "[";
    for (size_t i = 0; i < items_.size(); ++i) s += (i > 0 ? " " : "") + items_[i];
    return s + "]";
  }
  Error Set(std::string_view text) override {
    items_.emplace_back(text);
    return {};
  }
  // "[]" as the zero text hides the default of an empty list only.
  std::string ZeroString() const override { return "[]"; }

 private:
  std::vector<std::string> items_;
};

TEST(PrintDefaultsTest, MatchesGo) {
  std::ostringstream out;
  FlagSet fs("test");
  fs.SetOutput(&out);
  bool a = false, along = false, c = false, o = false;
  std::string d, e, m;
  double f = 0, g = 0;
  int n = 0, z = 0;
  unsigned u = 0;
  std::chrono::nanoseconds max_t{}, wait{};
  fs.Bool(&a, "A", false, "for bootstrapping, allow 'any' type");
  fs.Bool(&along, "Alongflagname", false, "disable bounds checking");
  fs.Bool(&c, "C", true, "a boolean defaulting to true");
  fs.String(&d, "D", "", "set relative `path` for local imports");
  fs.String(&e, "E", "0", "issue 23543");
  fs.Float64(&f, "F", 2.7, "a non-zero `number`");
  fs.Float64(&g, "G", 0, "a float that defaults to zero");
  fs.String(&m, "M", "", "a multiline\nhelp\nstring");
  fs.Int(&n, "N", 27, "a non-zero int");
  fs.Bool(&o, "O", true, "a flag\nmultiline help string");
  fs.Var(std::make_unique<ListValue>(std::vector<std::string>{"a", "b"}), "V",
         "a `list` of strings");
  fs.Int(&z, "Z", 0, "an int that defaults to zero");
  // A func flag uses the default TypeName "value" and never shows a default.
  fs.Func("f", "a func flag", [](std::string_view) { return Error(); });
  fs.Duration(&max_t, "maxT", 0s, "set `timeout` for dial");
  // The empty back-quoted name leaves no value word, so "-u" is as short as a one-letter bool and
  // keeps its usage on the same line.
  fs.Uint(&u, "u", 7, "a uint with a `` back-quoted empty name");
  fs.Duration(&wait, "wait", 90s, "how long to wait");
  fs.PrintDefaults();
  EXPECT_EQ(out.str(),
            "  -A\tfor bootstrapping, allow 'any' type\n"
            "  -Alongflagname\n"
            "    \tdisable bounds checking\n"
            "  -C\ta boolean defaulting to true (default true)\n"
            "  -D path\n"
            "    \tset relative path for local imports\n"
            "  -E string\n"
            "    \tissue 23543 (default \"0\")\n"
            "  -F number\n"
            "    \ta non-zero number (default 2.7)\n"
            "  -G float\n"
            "    \ta float that defaults to zero\n"
            "  -M string\n"
            "    \ta multiline\n"
            "    \thelp\n"
            "    \tstring\n"
            "  -N int\n"
            "    \ta non-zero int (default 27)\n"
            "  -O\ta flag\n"
            "    \tmultiline help string (default true)\n"
            "  -V list\n"
            "    \ta list of strings (default [a b])\n"
            "  -Z int\n"
            "    \tan int that defaults to zero\n"
            "  -f value\n"
            "    \ta func flag\n"
            "  -maxT timeout\n"
            "    \tset timeout for dial\n"
            "  -u\ta uint with a  back-quoted empty name (default 7)\n"  // as short as -x
            "  -wait duration\n"
            "    \thow long to wait (default 1m30s)\n");

  // The default usage heads the same text with the set's name.
  std::ostringstream usage;
  fs.SetOutput(&usage);
  // With no custom usage, Usage writes "Usage of test:" and then the same PrintDefaults text.
  fs.Usage();
  EXPECT_EQ(usage.str(), "Usage of test:\n" + out.str());
}

}  // namespace
}  // namespace tv::base
