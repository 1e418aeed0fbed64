#pragma once

// StubDaemon answers the daemon's routes from a script, for the tests of
// the project, workstream and session commands.

#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "base/testing.h"
#include "cli/cli.h"

namespace tv::cli::testing {

class StubDaemon {
 public:
  struct Request {
    std::string method, path, body;
    std::string Line() const { return body.empty() ? method + " " + path : method + " " + path + " " + body; }
  };

  StubDaemon() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
    http_.Get(".*", handle);
    http_.Post(".*", handle);
    http_.Patch(".*", handle);
    http_.Put(".*", handle);
    http_.Delete(".*", handle);
    port_ = http_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    // stop() before the loop runs would be lost and leave join() waiting.
    base::WaitUntil([this] { return http_.is_running(); }, std::chrono::seconds(30));
  }
  ~StubDaemon() {
    http_.stop();
    thread_.join();
  }
  StubDaemon(const StubDaemon&) = delete;
  StubDaemon& operator=(const StubDaemon&) = delete;

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Answer queues a reply to "METHOD /path"; replies go out in order and the
  // last one repeats. Unscripted routes answer 404.
  void Answer(const std::string& route, int status, std::string body = "") {
    std::lock_guard lock(mu_);
    replies_[route].push_back({status, std::move(body)});
  }
  void Tree(std::string body) { Answer("GET /api/projects", 200, std::move(body)); }

  // Requests gives "METHOD /path [body]" of every request so far.
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const Request& r : requests_) out.push_back(r.Line());
    return out;
  }
  // Changes is Requests without the reads of the tree.
  std::vector<std::string> Changes() const {
    std::vector<std::string> out;
    for (std::string& r : Requests()) {
      if (r != "GET /api/projects") out.push_back(std::move(r));
    }
    return out;
  }

 private:
  void Handle(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    requests_.push_back({req.method, req.path, req.body});
    auto it = replies_.find(req.method + " " + req.path);
    if (it == replies_.end()) {
      res.status = 404;
      res.set_content(R"({"error":"not found"})", "application/json");
      return;
    }
    auto& queue = it->second;
    auto [status, body] = queue.front();
    if (queue.size() > 1) queue.pop_front();
    res.status = status;
    if (!body.empty()) res.set_content(body, "application/json");
  }

  httplib::Server http_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<std::pair<int, std::string>>> replies_;  // guarded by mu_
  std::vector<Request> requests_;                                          // guarded by mu_
};

// kStubTree is a daemon's tree: project alpha holds workstreams main (two
// sessions, two open modes) and feature; project beta holds another main
// without open modes.
inline const std::string kStubTree = R"({"projects":[
{"id":"proj-a","name":"alpha","path":"/src/alpha","gitBacked":false,"state":"ok","effectiveState":"ready","workstreams":[
 {"id":"ws-1","name":"main","provider":"core","strategy":"in-place","workingDir":"/src/alpha","effectiveState":"ready","openModes":[{"id":"terminal","label":"Terminal"},{"id":"vscode","label":"VS Code"}],"sessions":[
  {"id":"s-1","title":"fix bug","agent":"claude","provider":"demo","state":"running","extra":1},
  {"id":"s-2","title":"  ","agent":"codex","provider":"demo","state":"stopped"}]},
 {"id":"ws-2","name":"feature","provider":"core","effectiveState":"creating","sessions":[]}]},
{"id":"proj-b","name":"beta","path":"/src/beta","gitBacked":true,"effectiveState":"ready","workstreams":[
 {"id":"ws-3","name":"main","provider":"core","sessions":[{"id":"s-3","title":"evil\u202e\u001b[31m","agent":"claude","provider":"demo","state":"waiting"}]}]}]})";

struct Ran {
  int code = -1;
  std::string out, err;
};

// RunCli runs the command line args against stub with stdin as standard input.
inline Ran RunCli(const StubDaemon& stub, std::vector<std::string> args, std::string stdin_text = "") {
  args.push_back("-addr");
  args.push_back(stub.addr());
  std::istringstream in(std::move(stdin_text));
  std::ostringstream out, err;
  Env env{"1.2.3", "abc", "", &in, &out, &err};
  int code = Dispatch(env, args);
  return {code, out.str(), err.str()};
}

}  // namespace tv::cli::testing
