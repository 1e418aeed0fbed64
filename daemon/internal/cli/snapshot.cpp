// Decoding of the daemon's answers that the project, workstream and session
// commands read. The JSON library cannot say where a sub-object began and
// ended in the text, so a scanner of our own walks the text once, checks it,
// fills the records and slices each object's text out verbatim.

#include <cstdint>

#include "base/format.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "cli/snapshot.h"

namespace tv::cli {

namespace {

// Daemon objects nest a few levels; the cap keeps hostile nesting from
// exhausting the stack.
constexpr int kMaxDepth = 1000;

// Scanner reads one JSON text from the front, value by value. A failed step
// returns false and keeps the first error.
class Scanner {
 public:
  // Only a view is kept, so the text must outlive the scanner and every Since slice taken from it.
  explicit Scanner(std::string_view text) : text_(text) {}

  // Next skips white space and gives the byte that starts the next token,
  // or 0 at the end.
  char Next() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
    // A NUL byte inside the text also yields 0, so callers that treat 0 as the end must also
    // compare pos() with the size, as Finish does.
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }
  size_t pos() const { return pos_; }
  // Gives the bytes consumed since from; callers take from right after Next so the slice begins at
  // the value's first byte, not at white space.
  std::string_view Since(size_t from) const { return text_.substr(from, pos_ - from); }

  // Skip checks one value and steps past it.
  bool Skip() {
    switch (Next()) {
      case '{':
        return Object([this](const std::string&) { return Skip(); });
      case '[':
        return Array([this] { return Skip(); });
      case '"':
        return String(nullptr);
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        // Any other byte goes to Number, which reports it as "looking for beginning of value"; so
        // a stray '}' or the end of input fails here.
        return Number();
    }
  }

  // String reads the string at the front into out (when given), escapes
  // resolved and invalid UTF-8 replaced by U+FFFD.
  bool String(std::string* out) {
    if (Next() != '"') return Invalid("looking for beginning of value");
    ++pos_;
    if (out != nullptr) out->clear();
    // Set by any byte of 0x80 or above; pure ASCII strings skip the UTF-8 check at the end.
    bool high = false;
    // Start of the current run of unescaped bytes; each run is appended in one piece by flush,
    // before an escape and at the closing quote.
    size_t run = pos_;
    auto flush = [&] {
      if (out != nullptr) out->append(text_.substr(run, pos_ - run));
    };
    for (;;) {
      if (pos_ >= text_.size()) return End();
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') break;
      // Raw control bytes below 0x20 are not allowed inside a string and must arrive escaped.
      if (c < 0x20) return Invalid("in string literal");
      if (c >= 0x80) high = true;
      if (c != '\\') {
        ++pos_;
        continue;
      }
      flush();
      if (++pos_ >= text_.size()) return End();
      const char e = text_[pos_++];
      char plain = 0;
      switch (e) {
        case '"': case '\\': case '/': plain = e; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          char32_t r = 0;
          if (!Hex4(&r)) return false;
          if (r >= 0xD800 && r < 0xDC00 && text_.substr(pos_).starts_with("\\u")) {
            size_t back = pos_;
            pos_ += 2;
            char32_t low = 0;
            if (!Hex4(&low)) return false;
            if (low >= 0xDC00 && low < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
            } else {
              // The second escape is not a low surrogate, so it is rewound and read again by the
              // next loop pass; the lone high half falls to U+FFFD below.
              pos_ = back;  // the next escape stands on its own
            }
          }
          // Any surrogate left unpaired here, high or low, becomes U+FFFD, because it cannot be
          // encoded as UTF-8.
          if (r >= 0xD800 && r < 0xE000) r = 0xFFFD;
          if (out != nullptr) base::EncodeRune(*out, r);
          break;
        }
        default:
          // Steps back onto the escape letter so Invalid quotes that byte.
          --pos_;
          return Invalid("in string escape code");
      }
      if (plain != 0 && out != nullptr) out->push_back(plain);
      run = pos_;
    }
    flush();
    ++pos_;
    // Raw non-ASCII bytes are copied unchecked, so the result is checked once and rebuilt only
    // when some bytes are not valid UTF-8.
    if (out != nullptr && high && !base::ValidUTF8(*out)) *out = base::ReplaceInvalidUTF8(*out);
    return true;
  }

  // Object calls member(key) for each member with the scanner at its value;
  // member must step past the value.
  template <typename F>
  bool Object(F&& member) {
    if (Next() != '{') return Invalid("looking for beginning of value");
    // Depth counts the containers open at once; the check precedes the read, so the 1001st nested
    // container fails.
    if (++depth_ > kMaxDepth) return Fail("exceeded max depth");
    ++pos_;
    if (Next() == '}') {
      ++pos_;
      --depth_;
      return true;
    }
    std::string key;
    for (;;) {
      // A key must follow both '{' and ',', so a trailing comma such as {"a":1,} fails here.
      if (Next() != '"') return Invalid("looking for beginning of object key string");
      if (!String(&key)) return false;
      if (Next() != ':') return Invalid("after object key");
      ++pos_;
      // member has to consume the value; if it does not, the byte after the key is taken as the
      // separator and is refused.
      if (!member(key)) return false;
      const char c = Next();
      // Stepping past first and back on error lets Invalid quote the bad byte; at the end of the
      // text this comes out as End.
      ++pos_;
      if (c == ',') continue;
      if (c == '}') break;
      --pos_;
      return Invalid("after object key:value pair");
    }
    --depth_;
    return true;
  }

  // Array calls element() with the scanner at each element.
  template <typename F>
  bool Array(F&& element) {
    if (Next() != '[') return Invalid("looking for beginning of value");
    if (++depth_ > kMaxDepth) return Fail("exceeded max depth");
    ++pos_;
    if (Next() == ']') {
      ++pos_;
      --depth_;
      return true;
    }
    for (;;) {
      if (!element()) return false;
      const char c = Next();
      ++pos_;
      if (c == ',') continue;
      if (c == ']') break;
      --pos_;
      return Invalid("after array element");
    }
    --depth_;
    return true;
  }

  // Finish refuses anything but white space after the value.
  bool Finish() {
    // Requires the position to be at the true end, so a NUL byte after the value is refused rather
    // than taken as the end.
    if (Next() == '\0' && pos_ == text_.size()) return true;
    return Invalid("after top-level value");
  }

  // Mismatch reports a value of another kind than want at field; a value
  // that is not JSON at all is reported as the syntax error it is.
  bool Mismatch(std::string_view field, std::string_view want) {
    std::string_view found;
    // The kind is judged from the first byte alone, without checking the value; bytes that start
    // no JSON value go to Skip, which reports the syntax error.
    switch (Next()) {
      case '{': found = "object"; break;
      case '[': found = "array"; break;
      case '"': found = "string"; break;
      case 't': case 'f': found = "bool"; break;
      case 'n': found = "null"; break;
      case '-': case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': found = "number"; break;
      default: return Skip();
    }
    // An empty field is a top-level value. Example: "[]" read as a project gives "json: cannot
    // unmarshal array into a project".
    if (field.empty()) return Fail(base::Sprintf("json: cannot unmarshal %s into %s", found, want));
    return Fail(base::Sprintf("json: cannot unmarshal %s into field %q of type %s", found, field,
                              want));
  }

  base::Error Err() const { return base::Error::New(error_); }

 private:
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  bool Fail(std::string message) {
    // Only the first message is kept; the failures that follow as the call stack unwinds do not
    // overwrite it.
    if (error_.empty()) error_ = std::move(message);
    return false;
  }
  bool End() { return Fail("unexpected end of JSON input"); }
  // Invalid reports the byte at the front as out of place.
  bool Invalid(std::string_view context) {
    if (pos_ >= text_.size()) return End();
    // The byte is quoted with %q, then its double quotes are swapped for single ones. Example: x
    // becomes 'x'; a single quote gets an escape of its own.
    std::string quoted = base::Sprintf("%q", std::string(1, text_[pos_]));
    quoted = quoted == "\"'\"" ? "'\\''" : "'" + quoted.substr(1, quoted.size() - 2) + "'";
    return Fail(base::Sprintf("invalid character %s %s", quoted, context));
  }

  // Matched byte by byte, so a text that stops partway through, such as "nu", reports the end of
  // input instead of a wrong byte.
  bool Literal(std::string_view word) {
    for (char want : word) {
      if (pos_ >= text_.size()) return End();
      if (text_[pos_] != want) return Invalid("in literal " + std::string(word));
      ++pos_;
    }
    return true;
  }

  // Follows the JSON number grammar: a leading 0 takes no more digits, so "01" scans as 0 and the
  // '1' is refused by the caller.
  bool Number() {
    auto digits = [this](std::string_view context) {
      if (pos_ >= text_.size()) return End();
      if (!IsDigit(text_[pos_])) return Invalid(context);
      while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
      return true;
    };
    if (pos_ >= text_.size()) return End();
    if (text_[pos_] == '-') {
      ++pos_;
      // "-0" is complete; a '-' with no digit after it fails in digits, as "in numeric literal" or
      // as the end of input.
      if (pos_ < text_.size() && text_[pos_] == '0') {
        ++pos_;
      } else if (!digits("in numeric literal")) {
        return false;
      }
    } else if (text_[pos_] == '0') {
      ++pos_;
    } else if (!digits("looking for beginning of value")) {
      return false;
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (!digits("after decimal point in numeric literal")) return false;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digits("in exponent of numeric literal")) return false;
    }
    return true;
  }

  // Builds the value one nibble at a time, either case accepted. Example: "00e9" gives 0xE9.
  bool Hex4(char32_t* r) {
    *r = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= text_.size()) return End();
      const char c = text_[pos_];
      uint32_t v = 0;
      if (c >= '0' && c <= '9') {
        v = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v = static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return Invalid("in \\u hexadecimal character escape");
      }
      *r = (*r << 4) | v;
      ++pos_;
    }
    return true;
  }

  std::string_view text_;
  size_t pos_ = 0;
  // Number of objects and arrays open at the current position.
  int depth_ = 0;
  // Empty until the first failure; Err wraps it.
  std::string error_;
};

// The field readers: null leaves a field as it was (a list is emptied), a
// value of another kind is an error.
bool ReadString(Scanner& s, std::string_view key, std::string& out) {
  switch (s.Next()) {
    case '"': return s.String(&out);
    // Skip still checks that the bytes really spell null.
    case 'n': return s.Skip();
    default: return s.Mismatch(key, "string");
  }
}

bool ReadBool(Scanner& s, std::string_view key, bool& out) {
  switch (s.Next()) {
    case 't': out = true; return s.Skip();
    case 'f': out = false; return s.Skip();
    case 'n': return s.Skip();
    default: return s.Mismatch(key, "bool");
  }
}

// The list is cleared before it is filled, so a repeated key replaces the earlier list rather than
// adding to it.
template <typename T, typename Each>
bool ReadList(Scanner& s, std::string_view key, std::vector<T>& out, Each each) {
  switch (s.Next()) {
    case 'n':
      out.clear();
      return s.Skip();
    case '[':
      out.clear();
      return s.Array([&] {
        out.emplace_back();
        // Each element starts as a default record, so a null element leaves an entry with every
        // field empty.
        return each(s, out.back());
      });
    default:
      return s.Mismatch(key, "array");
  }
}

// ReadRecord reads an object (or null) through member and keeps its text in
// raw when given.
template <typename Member>
bool ReadRecord(Scanner& s, std::string_view what, std::string* raw, Member member) {
  const char c = s.Next();
  // Taken after Next has skipped white space, so raw begins at '{' or 'n'; a null record keeps
  // "null" as its raw text.
  const size_t from = s.pos();
  bool ok = false;
  if (c == 'n') {
    ok = s.Skip();
  } else if (c == '{') {
    ok = s.Object(member);
  } else {
    // Records report mismatches without a field name, in the top-level form.
    return s.Mismatch("", what);
  }
  // raw is filled only after a successful read, and as a copy of the bytes.
  if (ok && raw != nullptr) raw->assign(s.Since(from));
  return ok;
}

bool ReadOpenMode(Scanner& s, OpenMode& out) {
  return ReadRecord(s, "an open mode", nullptr, [&](const std::string& key) {
    if (key == "id") return ReadString(s, key, out.id);
    if (key == "label") return ReadString(s, key, out.label);
    // Unknown keys are stepped over, so members added by the daemon do not break decoding.
    return s.Skip();
  });
}

bool ReadSession(Scanner& s, APISession& out) {
  return ReadRecord(s, "a session", &out.raw, [&](const std::string& key) {
    if (key == "id") return ReadString(s, key, out.id);
    if (key == "title") return ReadString(s, key, out.title);
    if (key == "agent") return ReadString(s, key, out.agent);
    if (key == "provider") return ReadString(s, key, out.provider);
    if (key == "state") return ReadString(s, key, out.state);
    return s.Skip();
  });
}

bool ReadWorkstream(Scanner& s, APIWorkstream& out) {
  return ReadRecord(s, "a workstream", &out.raw, [&](const std::string& key) {
    if (key == "id") return ReadString(s, key, out.id);
    if (key == "name") return ReadString(s, key, out.name);
    if (key == "provider") return ReadString(s, key, out.provider);
    if (key == "strategyId") return ReadString(s, key, out.strategy_id);
    if (key == "strategy") return ReadString(s, key, out.strategy);
    if (key == "branch") return ReadString(s, key, out.branch);
    if (key == "workingDir") return ReadString(s, key, out.working_dir);
    if (key == "state") return ReadString(s, key, out.state);
    if (key == "runtimeState") return ReadString(s, key, out.runtime_state);
    if (key == "effectiveState") return ReadString(s, key, out.effective);
    if (key == "statusMessage") return ReadString(s, key, out.status_message);
    if (key == "openModes") return ReadList(s, key, out.open_modes, ReadOpenMode);
    if (key == "materialized") return ReadBool(s, key, out.materialized);
    // Sessions get ReadSession, so each session keeps its own raw text inside the workstream's
    // raw.
    if (key == "sessions") return ReadList(s, key, out.sessions, ReadSession);
    return s.Skip();
  });
}

bool ReadProject(Scanner& s, APIProject& out) {
  return ReadRecord(s, "a project", &out.raw, [&](const std::string& key) {
    if (key == "id") return ReadString(s, key, out.id);
    if (key == "name") return ReadString(s, key, out.name);
    if (key == "path") return ReadString(s, key, out.path);
    if (key == "gitBacked") return ReadBool(s, key, out.git_backed);
    if (key == "state") return ReadString(s, key, out.state);
    if (key == "effectiveState") return ReadString(s, key, out.effective);
    if (key == "workstreams") return ReadList(s, key, out.workstreams, ReadWorkstream);
    return s.Skip();
  });
}

// Decode reads text whole as one value through read.
template <typename T, typename Read>
base::Result<T> Decode(std::string_view text, Read read) {
  // A top-level null leaves this default value, which is returned as a success.
  T out{};
  Scanner s(text);
  // Finish refuses bytes after the value; the error returned is the first one either step
  // recorded.
  if (!read(s, out) || !s.Finish()) return s.Err();
  return out;
}

bool ReadProvider(Scanner& s, ProviderDescriptor& out) {
  return ReadRecord(s, "a provider", nullptr, [&](const std::string& key) {
    if (key == "id") return ReadString(s, key, out.id);
    if (key == "label") return ReadString(s, key, out.label);
    if (key == "status") {
      return ReadRecord(s, "a provider status", nullptr, [&](const std::string& k) {
        if (k == "state") return ReadString(s, k, out.state);
        if (k == "reason") return ReadString(s, k, out.reason);
        return s.Skip();
      });
    }
    if (key == "capabilities") {
      return ReadRecord(s, "a capabilities object", nullptr, [&](const std::string& k) {
        // Next skips white space before the position is noted, so the stored text starts at the
        // value itself.
        const size_t from = (s.Next(), s.pos());
        if (!s.Skip()) return false;
        // Values are kept as JSON text; a repeated key keeps its last value.
        out.capabilities.insert_or_assign(k, std::string(s.Since(from)));
        return true;
      });
    }
    return s.Skip();
  });
}

bool ReadSchemas(Scanner& s, SessionSchemas& out) {
  return ReadRecord(s, "a provider's session options", nullptr, [&](const std::string& key) {
    if (key == "providerId") return ReadString(s, key, out.provider_id);
    if (key == "label") return ReadString(s, key, out.label);
    if (key == "options") {
      return ReadList(s, key, out.options, [](Scanner& s, SessionSchemas::Option& o) {
        return ReadRecord(s, "a session option", nullptr, [&](const std::string& k) {
          if (k == "id") return ReadString(s, k, o.id);
          if (k == "label") return ReadString(s, k, o.label);
          return s.Skip();
        });
      });
    }
    return s.Skip();
  });
}

template <typename T, typename Each>
base::Result<std::vector<T>> DecodeList(std::string_view text, Each each) {
  return Decode<std::vector<T>>(text, [&](Scanner& s, std::vector<T>& out) {
    // The top level must be an array or null; null gives an empty list, and an empty key gives a
    // top-level mismatch message.
    return ReadList(s, "", out, each);
  });
}

}  // namespace

base::Result<APIProject> DecodeProject(std::string_view text) {
  return Decode<APIProject>(text, ReadProject);
}
base::Result<APIWorkstream> DecodeWorkstream(std::string_view text) {
  return Decode<APIWorkstream>(text, ReadWorkstream);
}
base::Result<APISession> DecodeSession(std::string_view text) {
  return Decode<APISession>(text, ReadSession);
}

base::Result<Snapshot> DecodeSnapshot(std::string body) {
  base::Result<std::vector<APIProject>> projects =
      Decode<std::vector<APIProject>>(body, [](Scanner& s, std::vector<APIProject>& out) {
        // Only the "projects" member is read; an answer without it decodes to an empty project
        // list.
        return ReadRecord(s, "the project list", nullptr, [&](const std::string& key) {
          if (key == "projects") return ReadList(s, key, out, ReadProject);
          return s.Skip();
        });
      });
  if (!projects.ok()) return projects.error();
  Snapshot snap;
  snap.projects = std::move(*projects);
  // The body is moved only after decoding, and each record's raw is its own copy, so nothing
  // decoded points into it.
  snap.raw = std::move(body);
  return snap;
}

base::Result<Snapshot> FetchSnapshot(const base::Context& ctx, const apiclient::Client& client) {
  // Request errors pass through unchanged; only decoding failures get the prefix below.
  base::Result<std::string> body = RequestJSON(ctx, client, "GET", "/api/projects");
  if (!body.ok()) return body.error();
  base::Result<Snapshot> snap = DecodeSnapshot(std::move(*body));
  if (!snap.ok()) return base::Errorf("decoding GET /api/projects: %w", snap.error());
  return snap;
}

base::Result<std::vector<ProviderDescriptor>> DecodeProviders(std::string_view text) {
  return DecodeList<ProviderDescriptor>(text, ReadProvider);
}

base::Result<std::vector<SessionSchemas>> DecodeSessionSchemas(std::string_view text) {
  return DecodeList<SessionSchemas>(text, ReadSchemas);
}

base::Result<OpenResult> DecodeOpenResult(std::string_view text) {
  return Decode<OpenResult>(text, [](Scanner& s, OpenResult& out) {
    return ReadRecord(s, "an open result", nullptr, [&](const std::string& key) {
      if (key == "mode") return ReadString(s, key, out.mode);
      if (key == "data") {
        const size_t from = (s.Next(), s.pos());
        if (!s.Skip()) return false;
        // The data member is kept as its JSON text, whatever kind of value it is.
        out.data.assign(s.Since(from));
        return true;
      }
      return s.Skip();
    });
  });
}

base::Result<NoteResult> DecodeNoteResult(std::string_view text) {
  return Decode<NoteResult>(text, [](Scanner& s, NoteResult& out) {
    return ReadRecord(s, "a note result", nullptr, [&](const std::string& key) {
      if (key == "path") return ReadString(s, key, out.path);
      if (key == "created") return ReadBool(s, key, out.created);
      return s.Skip();
    });
  });
}

base::Result<std::string> DecodeURL(std::string_view text) {
  return Decode<std::string>(text, [](Scanner& s, std::string& out) {
    return ReadRecord(s, "an object", nullptr, [&](const std::string& key) {
      // A missing "url" member, or one that is null, leaves an empty string.
      if (key == "url") return ReadString(s, key, out);
      return s.Skip();
    });
  });
}

}  // namespace tv::cli
