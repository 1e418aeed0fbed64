/*
 * Pins the shell package's visible texts: the title's spacing, the escaping of markup in the
 * failure page and in Page's title, the absence of outside resource references in Page, and the
 * exact WebviewFailure message with its platform hint.
 */
#include "desktop/internal/shell/shell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tv::desktop::shell {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(WindowTitleTest, EmptyVersionHasNoTrailingSpace) {
  EXPECT_EQ(WindowTitle(""), "Tessavine");
  EXPECT_EQ(WindowTitle("1.2.3"), "Tessavine 1.2.3");
}

TEST(FailurePageTest, ErrorMarkupShowsAsText) {
  const std::string page = FailurePage(base::Error::New("bad <script>alert('x')</script> & \"y\""));
  EXPECT_THAT(page, HasSubstr("<pre>bad &lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; "
                              "&#34;y&#34;</pre>"));
  // No raw tag remains, so the error's markup shows as text.
  EXPECT_THAT(page, Not(HasSubstr("<script>")));
  EXPECT_THAT(page, HasSubstr("<title>Tessavine \u2014 could not start</title>"));
  EXPECT_THAT(page, HasSubstr("Fix the problem above and start Tessavine again."));
}

TEST(PageTest, TitleEscapedBodyVerbatimNoOutsideResources) {
  const std::string page = Page("a<b", "<p>x</p>");
  EXPECT_THAT(page, HasSubstr("<title>a&lt;b</title>"));
  EXPECT_THAT(page, HasSubstr("<h1>a&lt;b</h1><p>x</p>"));
  EXPECT_THAT(page, HasSubstr("<meta charset=\"utf-8\">"));
  // No src= or href= means the page loads nothing from outside.
  EXPECT_THAT(page, Not(HasSubstr("src=")));
  EXPECT_THAT(page, Not(HasSubstr("href=")));
  EXPECT_THAT(StartingPage(), HasSubstr("Looking for the Tessavine daemon\u2026"));
}

TEST(WebviewFailureTest, NamesValueAndHint) {
  const std::string text = WebviewFailure("cannot open display").message();
  // Exact equality pins the message format, hint included.
  EXPECT_EQ(text, "could not open a system webview (cannot open display); " + RuntimeHint());
  EXPECT_THAT(RuntimeHint(), HasSubstr("WebKitGTK 4.1"));
  EXPECT_THAT(RuntimeHint(), HasSubstr("DISPLAY"));
}

}  // namespace
}  // namespace tv::desktop::shell
