/*
 * Formats values into text with printf-style directives. SprintfArgs scans the format and parses
 * flags, width, precision and verb into a Directive. It then takes the next FormatArg and hands
 * both to FormatOne. FormatOne picks a renderer by the argument's kind (FormatInteger,
 * FormatString, FormatFloatVerb, FormatDuration) and pads the result with Pad. When a verb does
 * not fit a kind, BadVerb writes an inline %!verb(type=value) note instead, and missing or
 * leftover arguments are reported in the output the same way. WrappedArgs repeats SprintfArgs'
 * argument counting, so %w positions line up with what SprintfArgs consumes.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/error.h"
#include "base/unicode.h"

namespace tv::base {

// A falsy error becomes kNil rather than an empty string, so %v shows "<nil>" and verbs such as %s
// or %w on it fall to BadVerb.
FormatArg::FormatArg(const Error& err) : kind_(err ? Kind::kError : Kind::kNil) {
  if (err) text_ = err.message();
}

namespace {

// width and prec stay -1 when the format gives none, which Pad and the renderers read as unset.
struct Directive {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
  char verb = 0;
};

// Labels shown in BadVerb and %!(EXTRA ...) notes, e.g. %d on "x" gives "%!d(string=x)".
const char* TypeName(const FormatArg& arg) {
  switch (arg.kind()) {
    case FormatArg::Kind::kString:
      return "string";
    case FormatArg::Kind::kInt:
      return "int";
    case FormatArg::Kind::kUint:
      return "uint";
    case FormatArg::Kind::kFloat:
      return "float64";
    case FormatArg::Kind::kBool:
      return "bool";
    case FormatArg::Kind::kError:
      return "*errors.errorString";
    case FormatArg::Kind::kDuration:
      return "time.Duration";
    case FormatArg::Kind::kList:
      return "[]interface {}";
    case FormatArg::Kind::kNil:
      return "<nil>";
  }
  return "?";
}

// Pads s (counted in runes) to the directive's width.
void Pad(std::string& out, std::string_view s, const Directive& dv, bool zero_ok = false) {
  int n = static_cast<int>(RuneCount(s));
  // fill is never negative: a value already as wide as width, or an unset width of -1, gets no
  // padding.
  int fill = dv.width > n ? dv.width - n : 0;
  if (dv.minus) {
    out.append(s);
    out.append(fill, ' ');
    return;
  }
  // zero_ok defaults to false, so only integers without a precision and finite floats ever
  // zero-pad; strings pad with spaces even under the 0 flag. Example: "-42" at width 5 gives
  // "-0042".
  if (dv.zero && zero_ok && fill > 0) {
    // Zeros go after a sign.
    size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    out.append(s.substr(0, sign));
    out.append(fill, '0');
    out.append(s.substr(sign));
    return;
  }
  out.append(fill, ' ');
  out.append(s);
}

// Builds digits from the least significant upward by inserting at the front; callers pass base 2,
// 8, 10 or 16, so digits[v % base] stays inside the 16-entry table.
std::string FormatUnsigned(uint64_t v, int base, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.insert(s.begin(), digits[v % base]);
    v /= base;
  }
  return s;
}

// Sign and magnitude arrive separately so INT64_MIN, whose magnitude does not fit in int64, still
// prints; the # prefix goes between the sign and the digits.
void FormatInteger(std::string& out, bool neg, uint64_t mag, const Directive& dv) {
  int base = 10;
  bool upper = false;
  std::string prefix;
  switch (dv.verb) {
    case 'x':
      base = 16;
      if (dv.sharp) prefix = "0x";
      break;
    case 'X':
      base = 16;
      upper = true;
      if (dv.sharp) prefix = "0X";
      break;
    case 'o':
      base = 8;
      if (dv.sharp) prefix = "0";
      break;
    case 'b':
      base = 2;
      break;
    default:
      break;
  }
  std::string digits = FormatUnsigned(mag, base, upper);
  // A precision sets a minimum digit count by left-padding with zeros, e.g. %.4d of 7 gives
  // "0007", and %.0d of zero prints no digits at all.
  if (dv.prec >= 0) {
    if (dv.prec == 0 && mag == 0) digits.clear();
    while (static_cast<int>(digits.size()) < dv.prec) digits.insert(digits.begin(), '0');
  }
  std::string s;
  if (neg) {
    s = "-";
  } else if (dv.plus) {
    s = "+";
  } else if (dv.space) {
    s = " ";
  }
  s += prefix + digits;
  // The 0 flag is ignored when a precision is given, since the precision already fixed the zeros.
  Pad(out, s, dv, dv.prec < 0);
}

void AppendRune(std::string& out, char32_t r) { EncodeRune(out, r); }

void QuoteRuneInto(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  char buf[16];
  if (r < ' ' || r == 0x7f) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
  } else if (r < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
  }
  out += buf;
}

std::string QuoteWith(std::string_view s, char quote, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  size_t i = 0;
  while (i < s.size()) {
    auto [r, width] = DecodeRune(s.substr(i));
    // Only a decode error of width 1 is treated as a raw byte that is not valid UTF-8, written as
    // \x with its byte value.
    if (r == kRuneError && width == 1) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
    } else {
      QuoteRuneInto(out, r, quote, ascii_only);
    }
    i += width;
  }
  out += quote;
  return out;
}

std::string FormatString(const FormatArg& arg, const Directive& dv) {
  std::string_view s = arg.text();
  std::string truncated;
  // Precision truncates to that many runes, not bytes, before quoting or hex encoding; e.g. %.2s
  // of "héllo" keeps "hé", three bytes.
  if (dv.prec >= 0) {
    size_t i = 0;
    for (int n = 0; n < dv.prec && i < s.size(); ++n) i += DecodeRune(s.substr(i)).second;
    s = s.substr(0, i);
  }
  switch (dv.verb) {
    case 'q':
      // %#q uses a backquoted literal unless the text itself contains a backquote; %+q escapes
      // every non-ASCII rune.
      if (dv.sharp && s.find('`') == std::string_view::npos) return "`" + std::string(s) + "`";
      return dv.plus ? QuoteASCII(s) : Quote(s);
    case 'x':
    case 'X': {
      // Every byte becomes two hex digits, so "hi" gives "6869".
      std::string hex;
      const char* digits = dv.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      for (unsigned char c : s) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
      }
      return hex;
    }
    default:
      return std::string(s);
  }
}

std::string FormatFloatVerb(double x, const Directive& dv) {
  // %v maps to 'g', which keeps prec -1 and so gets the shortest exact form, while f, e, F and E
  // default to six digits. Uppercase verbs format in lowercase and then uppercase the whole
  // result, and %F comes out the same as %f.
  char fmt = dv.verb == 'v' ? 'g' : dv.verb;
  int prec = dv.prec;
  if (prec < 0 && (fmt == 'f' || fmt == 'e' || fmt == 'F' || fmt == 'E')) prec = 6;
  bool upper = fmt == 'E' || fmt == 'G';
  char lower = static_cast<char>(upper ? fmt - 'A' + 'a' : fmt);
  if (lower == 'F') lower = 'f';
  std::string s = FormatFloat(x, lower, prec);
  if (upper) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // FormatFloat already signs infinities, so the + and space flags are handled here instead of
  // below: without +, positive infinity becomes " Inf" under space or stays "+Inf".
  if (std::isinf(x)) {
    if (x > 0 && !dv.plus) s = dv.space ? " Inf" : "+Inf";
    return s;
  }
  // Any result not starting with a sign gets a leading + or space under those flags, NaN included.
  if (s[0] != '-' && s[0] != '+') {
    if (dv.plus) {
      s = "+" + s;
    } else if (dv.space) {
      s = " " + s;
    }
  }
  return s;
}

// Formats one argument for one verb; false when the verb does not fit.
bool FormatOne(std::string& out, const FormatArg& arg, const Directive& dv);

// The value is rendered with a fresh %v directive, which every kind in FormatOne accepts, so the
// recursive call cannot fall back into BadVerb; the failing directive's width and flags are
// dropped.
void BadVerb(std::string& out, const FormatArg& arg, const Directive& dv) {
  out += "%!";
  out += dv.verb;
  out += '(';
  if (arg.kind() == FormatArg::Kind::kNil) {
    out += "<nil>";
  } else {
    out += TypeName(arg);
    out += '=';
    Directive v;
    v.verb = 'v';
    FormatOne(out, arg, v);
  }
  out += ')';
}

// Returns false without writing anything when the verb does not suit the kind, leaving the caller
// to emit BadVerb.
bool FormatOne(std::string& out, const FormatArg& arg, const Directive& dv) {
  const char verb = dv.verb;
  switch (arg.kind()) {
    case FormatArg::Kind::kString:
      if (verb != 's' && verb != 'v' && verb != 'q' && verb != 'x' && verb != 'X') return false;
      Pad(out, FormatString(arg, dv), dv);
      return true;
    case FormatArg::Kind::kError:
      if (verb != 's' && verb != 'v' && verb != 'q' && verb != 'w' && verb != 'x' && verb != 'X')
        return false;
      {
        Directive s = dv;
        // %w renders as %s of the message, while the original dv with its flags and width still
        // drives Pad.
        if (verb == 'w') s.verb = 's';
        Pad(out, FormatString(arg, s), dv);
      }
      return true;
    case FormatArg::Kind::kNil:
      if (verb == 'v') {
        Pad(out, "<nil>", dv);
        return true;
      }
      return false;
    case FormatArg::Kind::kBool:
      if (verb != 't' && verb != 'v') return false;
      Pad(out, arg.int_value() != 0 ? "true" : "false", dv);
      return true;
    case FormatArg::Kind::kInt:
    case FormatArg::Kind::kUint: {
      // Negating in unsigned arithmetic gives the magnitude of INT64_MIN, 2^63, without signed
      // overflow.
      bool neg = arg.kind() == FormatArg::Kind::kInt && arg.int_value() < 0;
      uint64_t mag = arg.kind() == FormatArg::Kind::kUint
                         ? arg.uint_value()
                         : (neg ? 0 - static_cast<uint64_t>(arg.int_value())
                                : static_cast<uint64_t>(arg.int_value()));
      switch (verb) {
        case 'd':
        case 'v':
        case 'x':
        case 'X':
        case 'o':
        case 'b': {
          Directive s = dv;
          if (verb == 'v') s.verb = 'd';
          FormatInteger(out, neg, mag, s);
          return true;
        }
        // %c and %q treat the value as a code point, e.g. 0x4E16 gives 世.
        case 'c': {
          std::string r;
          AppendRune(r, static_cast<char32_t>(mag));
          Pad(out, r, dv);
          return true;
        }
        // The rune goes in single quotes with the same escapes as string quoting, the + flag
        // escaping non-ASCII.
        case 'q': {
          std::string r;
          AppendRune(r, static_cast<char32_t>(mag));
          std::string q = "'";
          QuoteRuneInto(q, static_cast<char32_t>(mag), '\'', dv.plus);
          q += "'";
          Pad(out, q, dv);
          return true;
        }
        // Pads to at least four uppercase hex digits, so 0x41 gives "U+0041" and 0x1F600 gives
        // "U+1F600".
        case 'U': {
          std::string u = FormatUnsigned(mag, 16, true);
          while (u.size() < 4) u.insert(u.begin(), '0');
          Pad(out, "U+" + u, dv);
          return true;
        }
        default:
          return false;
      }
    }
    case FormatArg::Kind::kFloat:
      switch (verb) {
        case 'v':
        case 'g':
        case 'G':
        case 'e':
        case 'E':
        case 'f':
        case 'F':
          // Zero padding is allowed only for finite values, so Inf and NaN pad with spaces.
          Pad(out, FormatFloatVerb(arg.float_value(), dv), dv, std::isfinite(arg.float_value()));
          return true;
        default:
          return false;
      }
    case FormatArg::Kind::kDuration:
      // Durations print as text for %v and %s, and as a signed nanosecond count for %d; e.g.
      // 1500ms under %d gives 1500000000.
      if (verb == 'v' || verb == 's') {
        Pad(out, FormatDuration(std::chrono::nanoseconds(arg.int_value())), dv);
        return true;
      }
      if (verb == 'd') {
        int64_t v = arg.int_value();
        FormatInteger(out, v < 0, v < 0 ? 0 - static_cast<uint64_t>(v) : v, dv);
        return true;
      }
      return false;
    // The same directive applies to each element, including width per element. A misfit is
    // reported inline for that element alone, and an empty list prints "[]".
    case FormatArg::Kind::kList:
      out += '[';
      for (size_t i = 0; i < arg.list().size(); ++i) {
        if (i > 0) out += ' ';
        if (!FormatOne(out, arg.list()[i], dv)) BadVerb(out, arg.list()[i], dv);
      }
      out += ']';
      return true;
  }
  return false;
}

}  // namespace

// Copies literal text up to each %, then parses flags, width, precision and verb in that order;
// next advances for each * and each verb that takes an argument.
std::string SprintfArgs(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  size_t i = 0;
  const size_t n = format.size();
  while (i < n) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    Directive dv;
    for (; i < n; ++i) {
      char c = format[i];
      // The - flag cancels 0 in either order, since zeros on the right would change the number.
      if (c == '-') {
        dv.minus = true;
        dv.zero = false;
      } else if (c == '+') {
        dv.plus = true;
      } else if (c == '#') {
        dv.sharp = true;
      } else if (c == ' ') {
        dv.space = true;
      } else if (c == '0') {
        dv.zero = !dv.minus;
      } else {
        break;
      }
    }
    // A number, or * for the next argument; false when there is none.
    auto read_number = [&](int& target) {
      // A * whose argument is not an integer still consumes it and leaves a %!(BADWIDTH) note, so
      // later verbs stay aligned with their arguments.
      if (i < n && format[i] == '*') {
        ++i;
        if (next < args.size() && args[next].kind() == FormatArg::Kind::kInt) {
          target = static_cast<int>(args[next++].int_value());
          return true;
        }
        if (next < args.size() && args[next].kind() == FormatArg::Kind::kUint) {
          target = static_cast<int>(args[next++].uint_value());
          return true;
        }
        ++next;
        out += "%!(BADWIDTH)";
        return false;
      }
      if (i < n && std::isdigit(static_cast<unsigned char>(format[i]))) {
        target = 0;
        while (i < n && std::isdigit(static_cast<unsigned char>(format[i])))
          target = target * 10 + (format[i++] - '0');
        return true;
      }
      return false;
    };
    int width = 0;
    // A * width may be negative; e.g. %*s with -4 and "c" gives "c   ".
    if (read_number(width)) {
      if (width < 0) {  // a negative * width left-justifies
        dv.minus = true;
        dv.zero = false;
        width = -width;
      }
      dv.width = width;
    }
    // A bare dot means precision zero, because prec starts at 0 and stays there when no number
    // follows; a negative * precision counts as none.
    if (i < n && format[i] == '.') {
      ++i;
      int prec = 0;
      read_number(prec);
      dv.prec = prec < 0 ? -1 : prec;
    }
    // A trailing % with nothing after its flags ends the output with a note, e.g. "100%" gives
    // "100%!(NOVERB)".
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is decoded as a whole rune, so a multi-byte character is consumed entirely and
    // shown intact in the MISSING note.
    auto [verb, verb_size] = DecodeRune(format.substr(i));
    i += verb_size;
    // %% takes no argument, even with flags or a width before it.
    if (verb == '%') {
      out += '%';
      continue;
    }
    dv.verb = static_cast<char>(verb);
    if (next >= args.size()) {
      out += "%!";
      AppendRune(out, verb);
      out += "(MISSING)";
      continue;
    }
    const FormatArg& arg = args[next++];
    if (!FormatOne(out, arg, dv)) BadVerb(out, arg, dv);
  }
  // Leftover arguments are listed with type and %v value, comma-separated, e.g. "%!(EXTRA
  // string=x)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      Directive v;
      v.verb = 'v';
      out += TypeName(args[k]);
      out += '=';
      FormatOne(out, args[k], v);
    }
    out += ')';
  }
  return out;
}

bool WrapsError(std::string_view format) { return !WrappedArgs(format).empty(); }

// Returns zero-based argument indexes; e.g. "%*d %w" gives {2}, since the * and %d take indexes 0
// and 1.
std::vector<size_t> WrappedArgs(std::string_view format) {
  // Takes arguments exactly as SprintfArgs does.
  std::vector<size_t> wrapped;
  size_t next = 0;
  size_t i = 0;
  const size_t n = format.size();
  auto skip_number = [&] {
    if (i < n && format[i] == '*') {
      ++i;
      ++next;
      return;
    }
    while (i < n && std::isdigit(static_cast<unsigned char>(format[i]))) ++i;
  };
  while (i < n) {
    // Bytes of multi-byte UTF-8 runes never equal '%', so scanning byte by byte finds only real
    // directives.
    if (format[i++] != '%') continue;
    while (i < n && (format[i] == '-' || format[i] == '+' || format[i] == '#' ||
                     format[i] == ' ' || format[i] == '0'))
      ++i;
    skip_number();
    if (i < n && format[i] == '.') {
      ++i;
      skip_number();
    }
    // A trailing % with no verb takes no argument, as in SprintfArgs.
    if (i >= n) break;
    const char verb = format[i];
    i += DecodeRune(format.substr(i)).second;
    if (verb == '%') continue;
    if (verb == 'w') wrapped.push_back(next);
    ++next;
  }
  return wrapped;
}

std::string Quote(std::string_view s) { return QuoteWith(s, '"', false); }
std::string QuoteASCII(std::string_view s) { return QuoteWith(s, '"', true); }

std::string FormatFloat(double x, char fmt, int prec) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  char buf[512];
  // A precision with 'f' goes straight to fixed-point; every other case is rebuilt from a
  // scientific string.
  if (fmt == 'f' && prec >= 0) {
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, prec);
    return std::string(buf, res.ptr);
  }
  // Digits and decimal exponent, from the scientific form "d.ddde+XX".
  auto res = prec < 0 ? std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific)
                      : std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific,
                                      fmt == 'g' ? std::max(prec, 1) - 1 : prec);
  std::string_view sci(buf, res.ptr - buf);
  // The sign is stripped here and put back by each output path, so the digit and exponent logic
  // works on the magnitude.
  bool neg = sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  // digits holds the significant digits without the point, e.g. "1.5e+03" gives "15" and exp 3.
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // from_chars does not accept a leading '+', so it is skipped before the exponent is parsed.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  // Pads with zeros when frac exceeds the digits available and writes at least two exponent
  // digits, e.g. digits "15", frac 6, exp 3 give "1.500000e+03".
  auto format_e = [&](std::string d, int frac) {
    std::string out = neg ? "-" : "";
    out += d[0];
    if (frac > 0) {
      out += '.';
      std::string rest = d.substr(1);
      while (static_cast<int>(rest.size()) < frac) rest += '0';
      out += rest.substr(0, frac);
    }
    out += exp < 0 ? "e-" : "e+";
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  };
  if (fmt == 'e') {
    return format_e(digits, prec < 0 ? static_cast<int>(digits.size()) - 1 : prec);
  }
  // 'g', and 'f' at its shortest: the shortest digits, zeros after them (never
  // the exact binary expansion of a large number).
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // With trailing zeros gone, nd counts significant digits and dp places the point; e.g. 100.0
  // gives digits "1", exp 2, nd 1, dp 3, printed "100".
  const int nd = static_cast<int>(digits.size());
  const int dp = exp + 1;  // digits before the decimal point
  int eprec = prec < 0 ? 6 : std::max(prec, 1);
  if (prec >= 0 && eprec > nd && nd >= dp) eprec = nd;
  // 'g' uses exponent form when exp is below -4 or at least eprec: 1234567.0 has exp 6 and gives
  // "1.234567e+06", while 123456.0 stays fixed.
  if (fmt != 'f' && (exp < -4 || exp >= eprec)) return format_e(digits, nd - 1);
  // A zero value keeps its sign, so -0.0 prints "-0".
  if (digits == "0") return neg ? "-0" : "0";
  std::string out = neg ? "-" : "";
  // For dp at or below zero, zeros follow "0.", so 0.000123 (dp -3) gives "0.000123". For dp at or
  // past nd, zeros are appended, so 1.2345678901234568e20 (nd 17, dp 21) gets four. Otherwise the
  // point splits the digits.
  if (dp <= 0) {
    out += "0.";
    out.append(-dp, '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    out.append(dp - nd, '0');
  } else {
    out += digits.substr(0, dp);
    out += '.';
    out += digits.substr(dp);
  }
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t v = d.count();
  bool neg = v < 0;
  // Works on the magnitude as uint64 so the minimum int64 duration negates without overflow; the
  // sign is prepended at the end.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  auto frac = [](uint64_t value, int prec, std::string& out) {
    // Appends ".ddd" of value's last prec digits without trailing zeros; returns value / 10^prec.
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(value % 10);
      // print turns on at the first nonzero digit from the right, which drops trailing zeros; e.g.
      // 1500 with prec 3 adds ".5" and returns 1.
      print = print || digit != 0;
      if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
      value /= 10;
    }
    if (print) out = "." + digits + out;
    return value;
  };
  std::string out;
  // Below a second the largest of ns, µs or ms is used with a fraction; e.g. 2200000ns in ms with
  // prec 6 gives "2.2ms".
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    int prec;
    std::string unit;
    if (u < 1000ULL) {
      return (neg ? "-" : "") + std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    out = unit;
    u = frac(u, prec, out);
    out = std::to_string(u) + out;
  } else {
    // From a second up, seconds always appear and minutes appear whenever hours do, so 120s is
    // "2m0s" and 3h plus 1ms is "3h0m0.001s".
    out = "s";
    u = frac(u, 9, out);
    out = std::to_string(u % 60) + out;
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return (neg ? "-" : "") + out;
}

}  // namespace tv::base
