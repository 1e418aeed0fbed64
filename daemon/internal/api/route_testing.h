#pragma once

#include <httplib.h>

#include <string>
#include <string_view>

// Test helpers of the routes' tests.
namespace tv::api::testing {

// Send sends method to path on client with a bearer token and, but for GET,
// a JSON body.
inline httplib::Result Send(httplib::Client& client, std::string_view token,
                            const std::string& method, const std::string& path,
                            const std::string& body) {
  httplib::Headers h = {{"Authorization", "Bearer " + std::string(token)}};
  if (method == "GET") return client.Get(path, h);
  if (method == "POST") return client.Post(path, h, body, "application/json");
  if (method == "PUT") return client.Put(path, h, body, "application/json");
  if (method == "PATCH") return client.Patch(path, h, body, "application/json");
  return client.Delete(path, h, body, "application/json");
}

}  // namespace tv::api::testing
