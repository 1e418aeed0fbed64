#pragma once

// Package shell holds the desktop window's own texts: its title, the
// starting and failure pages (complete HTML documents without outside
// resources) and the error for a system web view that cannot be opened.

#include <string>
#include <string_view>

#include "base/error.h"

namespace tv::desktop::shell {

// WindowTitle is "Tessavine", followed by a space and version when there is one.
std::string WindowTitle(std::string_view version);

// StartingPage is shown while the daemon is looked for or started.
std::string StartingPage();

// FailurePage shows err's text, HTML-escaped, when no daemon could be started.
std::string FailurePage(const base::Error& err);

// Page is one HTML document: title (escaped) in the head and as heading,
// then body inserted verbatim.
std::string Page(std::string_view title, std::string_view body);

// EscapeHtml replaces < > & ' " by entities.
std::string EscapeHtml(std::string_view text);

// WebviewFailure is "could not open a system webview (<value>); <RuntimeHint()>".
base::Error WebviewFailure(std::string_view value);

// RuntimeHint says what this platform needs for the web view.
std::string RuntimeHint();

// Usage is the program's help text: what it does and what it reads.
std::string Usage();

}  // namespace tv::desktop::shell
