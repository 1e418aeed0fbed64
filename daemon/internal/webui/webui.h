#pragma once

#include "api/http/http.h"
#include "base/embed.h"

// Package webui serves the web app at every path outside "/api/".
namespace tv::webui {

// distFiles is the built web app (index.html, favicon.svg, assets/...); empty
// in a program built without it.
const base::EmbedFS& distFiles();

// Handler serves distFiles().
api::http::Handler Handler();

// NewHandler serves the tree dist. Any path that names nothing in it gets the
// app's page, so that client-side routes and stale bookmarks open the app.
// Without an index.html every path gets 404 with a note on how to build the
// app. Every answer carries a Content-Security-Policy that allows scripts
// from the origin and the page's own inline scripts by their hashes, and
// that, with X-Frame-Options DENY, forbids any page to frame it.
api::http::Handler NewHandler(base::EmbedFS dist);

// ContentSecurityPolicy is the policy for a page: default-src 'self', a
// script-src naming the SHA-256 of each inline script of the page, and
// frame-ancestors 'none'.
std::string ContentSecurityPolicy(std::string_view page);

}  // namespace tv::webui
