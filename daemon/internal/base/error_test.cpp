/*
 * Tests error identity through wrapping, which Errorf arguments become causes, the text and causes
 * of Join, typed lookup with As, the mapping from errno values, and value-or-error access through
 * Result.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "base/result.h"

namespace tv::base {
namespace {

const Error ErrBusy = Error::New("busy");

// A typed node that carries extra data, for As to find through wrappers.
struct FieldsError : Error::Node {
  std::vector<std::string> fields;
};

TEST(ErrorTest, WrapKeepsIdentityAndText) {
  Error err = Errorf("loading settings: %w", Errorf("open %s: %w", "/x", ErrBusy));
  EXPECT_EQ(err.message(), "loading settings: open /x: busy");
  EXPECT_TRUE(Is(err, ErrBusy));
  EXPECT_FALSE(Is(err, Error::New("busy")));  // identity, not text
  // Printed with %v, an error lends its text but is not a cause.
  EXPECT_FALSE(Is(Errorf("no wrap: %v", ErrBusy), ErrBusy));
  // Two empty errors match, because an empty target asks only whether err is empty.
  EXPECT_TRUE(Is(Error(), Error()));
  EXPECT_FALSE(Is(Error(), ErrBusy));
}

TEST(ErrorTest, TwoWrapsKeepBothCauses) {
  const Error other = Error::New("other");
  Error err = Errorf("%w and %w", ErrBusy, other);
  EXPECT_EQ(err.message(), "busy and other");
  EXPECT_TRUE(Is(err, ErrBusy));
  EXPECT_TRUE(Is(err, other));
}

TEST(ErrorTest, JoinReadsAsLinesAndKeepsEachCause) {
  const Error a = Error::New("first");
  const Error b = Errorf("second: %w", ErrNotExist);
  EXPECT_FALSE(Join({}));
  EXPECT_FALSE(Join({Error(), Error()}));
  const Error one = Join({Error(), a});
  EXPECT_EQ(one.message(), "first");
  // The empty middle error adds no line and no cause.
  const Error both = Join({a, Error(), b});
  EXPECT_EQ(both.message(), "first\nsecond: file does not exist");
  EXPECT_TRUE(Is(both, a));
  EXPECT_TRUE(Is(both, b));
  EXPECT_TRUE(Is(both, ErrNotExist));
  EXPECT_FALSE(Is(both, ErrExist));
}

// Arguments are counted the way the format reads them: %*d takes width 3 and value 7, so %v gets
// ErrBusy and %w gets other. In the last case %% takes no argument, and an empty Error under %w
// prints %!w(<nil>) and adds no cause.
TEST(ErrorTest, OnlyTheArgumentsOfWWrap) {
  const Error other = Error::New("other");
  const struct {
    Error err;
    const char* text;
    bool busy, other;
  } cases[] = {
      {Errorf("%w: %v", ErrBusy, other), "busy: other", true, false},
      {Errorf("%v: %w", ErrBusy, other), "busy: other", false, true},
      {Errorf("%s %w (%v)", "x", ErrBusy, other), "x busy (other)", true, false},
      {Errorf("%*d %v %w", 3, 7, ErrBusy, other), "  7 busy other", false, true},
      {Errorf("%%w %v %w", ErrBusy, Error()), "%w busy %!w(<nil>)", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.err.message(), c.text);
    EXPECT_EQ(Is(c.err, ErrBusy), c.busy);
    EXPECT_EQ(Is(c.err, other), c.other);
  }
}

TEST(ErrorTest, AsFindsTypedNodeThroughChain) {
  auto node = std::make_shared<FieldsError>();
  node->message = "invalid request";
  node->fields = {"/branch"};
  Error err = Errorf("creating workstream: %w", Error(node));
  const FieldsError* found = As<FieldsError>(err);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->fields, std::vector<std::string>{"/branch"});
  // With no FieldsError in the chain, As returns null.
  EXPECT_EQ(As<FieldsError>(Errorf("x: %w", ErrBusy)), nullptr);
}

TEST(ErrorTest, ErrnoErrorsMatchGoTextAndSentinels) {
  struct Case {
    int errnum;
    const char* text;
    const Error* sentinel;
  };
  const Case cases[] = {
      {ENOENT, "no such file or directory", &ErrNotExist},
      {EEXIST, "file exists", &ErrExist},
      {EACCES, "permission denied", &ErrPermission},
      {ECONNREFUSED, "connection refused", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // PathError wraps the errno error, so Errno and Is must look through one level of wrapping.
    Error err = PathError("open", "/x", ErrnoError(c.errnum));
    EXPECT_EQ(err.message(), std::string("open /x: ") + c.text);
    EXPECT_EQ(Errno(err), c.errnum);
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(Is(err, *c.sentinel));
    }
  }
}

TEST(ResultTest, HoldsValueOrError) {
  auto parse = [](bool good) -> Result<std::string> {
    if (!good) return Errorf("parsing: %w", ErrBusy);
    return "value";
  };
  Result<std::string> ok = parse(true);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "value");
  Result<std::string> bad = parse(false);
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(Is(bad.error(), ErrBusy));
  // value_or gives the fallback because bad holds an error.
  EXPECT_EQ(bad.value_or("fallback"), "fallback");
}

}  // namespace
}  // namespace tv::base
