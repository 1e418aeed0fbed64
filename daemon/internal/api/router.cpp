/*
 * Routes requests by method and path through a tree of path segments: each node has literal
 * children keyed by text, at most one wildcard child, and the routes that end there keyed by
 * method. Add parses a pattern such as "GET /a/{id}" and checks its shape against every earlier
 * pattern before it touches the tree, so a refused pattern leaves the router unchanged. Find
 * unescapes the path's segments and walks the tree, trying literals before the wildcard. Serve
 * binds the wildcard values into the request and calls the handler, or answers 405 with Allow, or
 * 404.
 */
#include <algorithm>
#include <map>
#include <set>

#include "api/internal.h"
#include "base/format.h"
#include "base/strings.h"

namespace tv::api {
namespace {

// A segment of a pattern: a literal, or a wildcard "{name}".
struct Segment {
  bool wildcard = false;
  std::string text;  // the literal, or the wildcard's name
};

// Splits at the first blank into method and path. The path needs a leading slash and at least one
// more character, and every segment must be non-empty. A wildcard needs a non-empty name inside
// its braces with no brace or dot in it, and a literal may hold no brace at all. On false,
// segments may already be partly filled.
bool ParsePattern(std::string_view pattern, std::string& method, std::vector<Segment>& segments) {
  size_t blank = pattern.find(' ');
  // A blank at position zero would give an empty method.
  if (blank == std::string_view::npos || blank == 0) return false;
  method = std::string(pattern.substr(0, blank));
  std::string_view path = pattern.substr(blank + 1);
  if (path.size() < 2 || path.front() != '/') return false;
  for (const std::string& seg : base::Split(path.substr(1), "/")) {
    if (seg.empty()) return false;
    Segment s;
    if (seg.front() == '{') {
      // A size under three refuses "{}", whose name would be empty.
      if (seg.size() < 3 || seg.back() != '}') return false;
      s.wildcard = true;
      s.text = seg.substr(1, seg.size() - 2);
      if (s.text.find_first_of("{}.") != std::string::npos) return false;
    } else if (seg.find_first_of("{}") != std::string::npos) {
      return false;
    } else {
      s.text = seg;
    }
    segments.push_back(std::move(s));
  }
  return true;
}

// Covers reports whether every path that b matches a also matches.
bool Covers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != "{}" && a[i] != b[i]) return false;
  return true;
}

// Two shapes overlap when some path could match both: at every place one is a wildcard or both
// literals agree. Example: {"{}","b"} and {"a","{}"} overlap, because "/a/b" matches both, and
// neither covers the other.
bool Overlap(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != "{}" && b[i] != "{}" && a[i] != b[i]) return false;
  return true;
}

}  // namespace

struct Router::Node {
  // The transparent comparator lets lookups compare keys without building a new key string.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> wildcard;
  struct Route {
    std::string pattern;
    std::vector<std::string> names;  // of the wildcards, in path order
    http::Handler handler;
    bool never_blocks = false;
    http::Lane lane = http::Lane::kQuick;
  };
  // A non-empty map marks a node where at least one pattern ends; Find skips nodes whose map is
  // empty.
  std::map<std::string, Route, std::less<>> methods;  // at the end of a path
};

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

base::Error Router::Add(std::string_view pattern, http::Handler handler, bool never_blocks,
                        http::Lane lane) {
  std::string method;
  std::vector<Segment> segments;
  if (!ParsePattern(pattern, method, segments))
    return base::Errorf("parsing pattern %q: malformed", pattern);
  // Shapes: literals as themselves, wildcards as "{}".
  std::vector<std::string> shape;
  std::vector<std::string> names;
  for (const Segment& s : segments) {
    shape.push_back(s.wildcard ? "{}" : s.text);
    if (s.wildcard) {
      // Names must be distinct, because Find pairs names with bound values by position.
      if (std::find(names.begin(), names.end(), s.text) != names.end())
        return base::Errorf("parsing pattern %q: duplicate wildcard name %q", pattern, s.text);
      names.push_back(s.text);
    }
  }
  for (const auto& [other_method, other] : patterns_) {
    // A pattern of another method or another segment count can never match the same request, so it
    // is skipped.
    if (other_method != method || other.size() != shape.size() || !Overlap(shape, other)) continue;
    // When both hold, the shapes are equal, as in "/a/{x}" and "/a/{y}". When only one holds, the
    // pattern is accepted and the literal-first walk prefers the narrower one. When neither holds,
    // overlapping patterns would be ambiguous.
    bool narrower = Covers(other, shape);
    bool wider = Covers(shape, other);
    if (narrower && wider) return base::Errorf("pattern %q is registered twice", pattern);
    if (!narrower && !wider)
      return base::Errorf("pattern %q conflicts with another of the same requests", pattern);
  }
  Node* node = root_.get();
  for (const Segment& s : segments) {
    // Indexing literals creates the child entry when it is missing; the null check then fills it.
    std::unique_ptr<Node>& next = s.wildcard ? node->wildcard : node->literals[s.text];
    if (!next) next = std::make_unique<Node>();
    node = next.get();
  }
  // Identical shapes of one method are refused above, so this slot is always empty when it is
  // assigned.
  node->methods[method] = Node::Route{std::string(pattern), std::move(names), std::move(handler),
                                      never_blocks, lane};
  // The shape is recorded only after a successful add, so later conflict checks see only live
  // routes.
  patterns_.emplace_back(method, std::move(shape));
  return {};
}

// Returns an empty Match when the path lacks a leading slash or any segment fails to unescape. The
// path is split before it is decoded, so "%2F" stays inside one segment, and "%61" matches the
// literal "a".
Router::Match Router::Find(std::string_view method, std::string_view raw_path) const {
  Match match;
  if (raw_path.empty() || raw_path.front() != '/') return match;
  std::vector<std::string> segments;
  for (const std::string& raw : base::Split(raw_path.substr(1), "/")) {
    std::string decoded;
    if (!http::PathUnescape(raw, decoded)) return match;
    segments.push_back(std::move(decoded));
  }
  // Literal children before the wildcard: with conflicts refused at Add, the
  // first route found this way is the most specific one.
  struct Walk {
    std::string_view method;
    const std::vector<std::string>& segments;
    // Gathered from every path end that matched without the asked method; it is used only when no
    // route is found.
    std::set<std::string> allowed;  // methods of the paths that matched
    // Points into segments for the wildcards bound along the current branch; found_values copies
    // it when a route is found.
    std::vector<const std::string*> bound;
    const Node::Route* found = nullptr;
    std::vector<const std::string*> found_values;

    void Visit(const Node* node, size_t depth) {
      if (depth == segments.size()) {
        if (node->methods.empty()) return;
        auto it = node->methods.find(method);
        // A HEAD request is served by the GET route when no HEAD route exists.
        if (it == node->methods.end() && method == "HEAD") it = node->methods.find("GET");
        if (it != node->methods.end()) {
          found = &it->second;
          found_values = bound;
          return;
        }
        for (const auto& [m, route] : node->methods) {
          allowed.insert(m);
          // Since the set is sorted, a GET-only path gives the Allow value "GET, HEAD".
          if (m == "GET") allowed.insert("HEAD");
        }
        return;
      }
      const std::string& seg = segments[depth];
      auto lit = node->literals.find(seg);
      if (lit != node->literals.end()) Visit(lit->second.get(), depth + 1);
      // The wildcard is tried only when the literal branch found nothing. It never binds an empty,
      // "." or ".." segment.
      if (found == nullptr && node->wildcard && !seg.empty() && seg != "." && seg != "..") {
        bound.push_back(&seg);
        Visit(node->wildcard.get(), depth + 1);
        bound.pop_back();
      }
    }
  };
  Walk walk{method, segments, {}, {}, nullptr, {}};
  walk.Visit(root_.get(), 0);
  const Node::Route* found = walk.found;
  const std::vector<const std::string*>& found_values = walk.found_values;
  const std::set<std::string>& allowed = walk.allowed;
  if (found != nullptr) {
    match.handler = &found->handler;
    match.pattern = found->pattern;
    match.never_blocks = found->never_blocks;
    match.lane = found->lane;
    // Names and bound values both come from the wildcards on the matched path, so their counts
    // agree.
    for (size_t i = 0; i < found->names.size() && i < found_values.size(); ++i)
      match.values.emplace_back(found->names[i], *found_values[i]);
    return match;
  }
  // An empty set gives an empty allow, which Serve answers with 404.
  match.allow = base::Join(std::vector<std::string>(allowed.begin(), allowed.end()), ", ");
  return match;
}

void Router::Serve(http::ResponseWriter& w, http::Request& r) const {
  Match m = Find(r.method, r.raw_path);
  if (m.handler != nullptr) {
    // The values are moved into the request before the handler runs, so the handler can read them.
    for (auto& [name, value] : m.values) r.SetPathValue(name, std::move(value));
    (*m.handler)(w, r);
    return;
  }
  // These headers are shared by the 405 and 404 answers and must be set before WriteHeader.
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  if (!m.allow.empty()) {
    w.header().Set("Allow", m.allow);
    w.WriteHeader(405);
    (void)w.Write("Method Not Allowed\n");
    return;
  }
  w.WriteHeader(404);
  (void)w.Write("404 page not found\n");
}

}  // namespace tv::api
