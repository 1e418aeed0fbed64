#pragma once

#include "api/http/http.h"

// Package webui serves the web app at every path outside "/api/".
namespace tv::webui {

// Handler answers the web app's paths. This build has no web app built in:
// every request gets 404 with a plain-text note on how to build it.
api::http::Handler Handler();

}  // namespace tv::webui
