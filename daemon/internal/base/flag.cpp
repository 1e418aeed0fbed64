/*
 * Implements FlagSet. Each definer writes the default into the caller's variable, wraps it in a
 * FlagValue subclass, and Define stores it in formal_ by name. Parse copies the arguments into
 * args_ and calls ParseOne until it returns false; each call consumes a flag and its value, sets
 * it, and records the name in actual_. Every parse error goes through Fail, which writes the
 * message and the usage to output_. PrintDefaults walks formal_ in name order and builds each line
 * from UnquoteUsage, TypeName and ZeroString.
 */
#include "base/flag.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <type_traits>

#include "base/format.h"
#include "base/strings.h"
#include "base/time.h"

namespace tv::base {

namespace {

// The causes shown when a value cannot be read; Parse puts the value and the
// flag's name in front.
Error ParseError() { return Error::New("parse error"); }
// The parser's own text is dropped: ErrRange becomes "value out of range", and every other failure
// becomes "parse error".
Error NumberError(const Error& err) {
  return Error::New(Is(err, ErrRange) ? "value out of range" : "parse error");
}

// StringValue accepts any text, including the empty string from "-s=".
class StringValue final : public FlagValue {
 public:
  // p_ points at the caller's variable; the FlagSet owns only this wrapper.
  explicit StringValue(std::string* p) : p_(p) {}
  std::string String() const override { return *p_; }
  Error Set(std::string_view text) override {
    *p_ = std::string(text);
    return {};
  }
  std::string_view TypeName() const override { return "string"; }

 private:
  std::string* p_;
};

// BoolValue's empty TypeName makes PrintDefaults show no value word after the flag name.
class BoolValue final : public FlagValue {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  std::string String() const override { return *p_ ? "true" : "false"; }
  Error Set(std::string_view text) override {
    Result<bool> v = ParseBool(text);
    // Any ParseBool failure is reported as "parse error", e.g. "-b=maybe".
    if (!v.ok()) return ParseError();
    *p_ = *v;
    return {};
  }
  bool IsBoolFlag() const override { return true; }
  std::string_view TypeName() const override { return ""; }
  std::string ZeroString() const override { return "false"; }

 private:
  bool* p_;
};

// IntegerValue serves every integer flag; the C++ type sets the range.
template <typename T>
class IntegerValue final : public FlagValue {
 public:
  explicit IntegerValue(T* p) : p_(p) {}
  std::string String() const override { return std::to_string(*p_); }
  Error Set(std::string_view text) override {
    // kBits is the full width of T: int has 31 value digits plus the sign, so 32, and unsigned has
    // 32 digits, so also 32.
    constexpr int kBits = std::numeric_limits<T>::digits + (std::is_signed_v<T> ? 1 : 0);
    if constexpr (std::is_signed_v<T>) {
      // Base 0 lets the prefix pick the base. For an int, "3000000000" exceeds 32 bits and is
      // reported as "value out of range".
      Result<int64_t> v = ParseInt(text, 0, kBits);
      if (!v.ok()) return NumberError(v.error());
      *p_ = static_cast<T>(*v);
    } else {
      // ParseUint takes no sign, so "-1" for an unsigned flag is a parse error, not a range error.
      Result<uint64_t> v = ParseUint(text, 0, kBits);
      if (!v.ok()) return NumberError(v.error());
      *p_ = static_cast<T>(*v);
    }
    return {};
  }
  // The word shown in usage lines; all four integer widths share "int" or "uint".
  std::string_view TypeName() const override { return std::is_signed_v<T> ? "int" : "uint"; }
  std::string ZeroString() const override { return "0"; }

 private:
  T* p_;
};

class FloatValue final : public FlagValue {
 public:
  explicit FloatValue(double* p) : p_(p) {}
  // The tests show a default of 2.7 printed as "2.7".
  std::string String() const override { return FormatFloat(*p_, 'g', -1); }
  Error Set(std::string_view text) override {
    // "1e400" overflows a double and is reported as "value out of range".
    Result<double> v = ParseFloat(text, 64);
    if (!v.ok()) return NumberError(v.error());
    *p_ = *v;
    return {};
  }
  std::string_view TypeName() const override { return "float"; }
  std::string ZeroString() const override { return "0"; }

 private:
  double* p_;
};

class DurationValue final : public FlagValue {
 public:
  explicit DurationValue(std::chrono::nanoseconds* p) : p_(p) {}
  std::string String() const override { return FormatDuration(*p_); }
  Error Set(std::string_view text) override {
    Result<base::Duration> v = ParseDuration(text);
    // Every duration failure is "parse error", including a number with no unit such as "5".
    if (!v.ok()) return ParseError();
    *p_ = *v;
    return {};
  }
  std::string_view TypeName() const override { return "duration"; }
  std::string ZeroString() const override { return "0s"; }

 private:
  std::chrono::nanoseconds* p_;
};

// String is always "", so def_value is "" and equals the inherited ZeroString; PrintDefaults
// therefore never shows a default for a func flag.
class FuncValue final : public FlagValue {
 public:
  FuncValue(std::function<Error(std::string_view)> set, bool is_bool)
      : set_(std::move(set)), is_bool_(is_bool) {}
  std::string String() const override { return ""; }
  Error Set(std::string_view text) override { return set_(text); }
  bool IsBoolFlag() const override { return is_bool_; }

 private:
  std::function<Error(std::string_view)> set_;
  bool is_bool_;
};

// WriteStderr is the default output, restored by SetOutput with an empty Writer.
void WriteStderr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)), output_(WriteStderr) {}

FlagSet::~FlagSet() = default;

// The checks run in order: a leading "-", then "=", then a name that is already defined; a
// redefinition names the set when it has a name.
void FlagSet::Define(std::unique_ptr<FlagValue> value, std::string_view name,
                     std::string_view usage) {
  // These abort: they are mistakes in the program, not in its input.
  std::string fault;
  if (name.starts_with("-")) {
    fault = Sprintf("flag %q begins with -", name);
  } else if (Contains(name, "=")) {
    fault = Sprintf("flag %q contains =", name);
  } else if (formal_.contains(name)) {
    fault = name_.empty() ? Sprintf("flag redefined: %s", name)
                          : Sprintf("%s flag redefined: %s", name_, name);
  }
  if (!fault.empty()) {
    output_(fault + "\n");
    // The fault is written to the current output before aborting, so define the output before the
    // flags if it should receive it.
    std::abort();
  }
  Entry entry;
  entry.flag.name = std::string(name);
  entry.flag.usage = std::string(usage);
  // The default is captured from String now, which is why every definer writes the default into
  // its target before calling Define.
  entry.flag.def_value = value->String();
  // flag.value points at the heap object that holder owns, so it stays valid while the entry lives
  // in the map.
  entry.flag.value = value.get();
  entry.holder = std::move(value);
  formal_.emplace(std::string(name), std::move(entry));
}

void FlagSet::String(std::string* target, std::string_view name, std::string_view value,
                     std::string_view usage) {
  *target = std::string(value);
  // The target is assigned first so that Define records the default as def_value.
  Define(std::make_unique<StringValue>(target), name, usage);
}

void FlagSet::Bool(bool* target, std::string_view name, bool value, std::string_view usage) {
  *target = value;
  Define(std::make_unique<BoolValue>(target), name, usage);
}

void FlagSet::Int(int* target, std::string_view name, int value, std::string_view usage) {
  *target = value;
  Define(std::make_unique<IntegerValue<int>>(target), name, usage);
}

void FlagSet::Int64(int64_t* target, std::string_view name, int64_t value, std::string_view usage) {
  *target = value;
  Define(std::make_unique<IntegerValue<int64_t>>(target), name, usage);
}

void FlagSet::Uint(unsigned* target, std::string_view name, unsigned value,
                   std::string_view usage) {
  *target = value;
  Define(std::make_unique<IntegerValue<unsigned>>(target), name, usage);
}

void FlagSet::Uint64(uint64_t* target, std::string_view name, uint64_t value,
                     std::string_view usage) {
  *target = value;
  Define(std::make_unique<IntegerValue<uint64_t>>(target), name, usage);
}

void FlagSet::Float64(double* target, std::string_view name, double value, std::string_view usage) {
  *target = value;
  Define(std::make_unique<FloatValue>(target), name, usage);
}

void FlagSet::Duration(std::chrono::nanoseconds* target, std::string_view name,
                       std::chrono::nanoseconds value, std::string_view usage) {
  *target = value;
  Define(std::make_unique<DurationValue>(target), name, usage);
}

void FlagSet::Func(std::string_view name, std::string_view usage,
                   std::function<Error(std::string_view)> set) {
  // false makes the flag take an argument; BoolFunc passes true, and set then receives "true".
  Define(std::make_unique<FuncValue>(std::move(set), false), name, usage);
}

void FlagSet::BoolFunc(std::string_view name, std::string_view usage,
                       std::function<Error(std::string_view)> set) {
  Define(std::make_unique<FuncValue>(std::move(set), true), name, usage);
}

void FlagSet::Var(std::unique_ptr<FlagValue> value, std::string_view name, std::string_view usage) {
  Define(std::move(value), name, usage);
}

// Fail writes the message and a newline, then the usage, and returns an error with the same
// message, so the caller sees the same text.
Error FlagSet::Fail(std::string message) {
  output_(message + "\n");
  Usage();
  return Error::New(std::move(message));
}

bool FlagSet::ParseOne(Error* err) {
  if (args_.empty()) return false;
  // The front argument is copied because it is erased below while name still views into it.
  const std::string s = args_.front();
  // Anything shorter than two characters or without a leading dash ends the flags; a lone "-"
  // stays in args_.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string_view name = std::string_view(s).substr(minuses);
  // Rejects "---x", "-=x" and "--=x"; the bad argument is not erased and stays at the front of
  // args_.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    *err = Fail(Sprintf("bad flag syntax: %s", s));
    return false;
  }
  // The flag's own argument is consumed before the lookup, so an unknown flag is gone from Args()
  // afterwards.
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // Only the first "=" splits: "-s=a=b" gives name "s" and value "a=b", and "-s=" gives an empty
  // value that still counts as given.
  if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    value = std::string(name.substr(eq + 1));
    has_value = true;
    name = name.substr(0, eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Help is handled only when no such flag is defined; any "=value" is ignored, so "-h=1" also
    // asks for help.
    if (name == "help" || name == "h") {
      Usage();
      *err = ErrHelp;
      return false;
    }
    *err = Fail(Sprintf("flag provided but not defined: -%s", name));
    return false;
  }
  FlagValue* fv = it->second.flag.value;
  // A bool flag never consumes the next argument: "-b false" sets true and leaves "false" in
  // args_.
  if (fv->IsBoolFlag()) {  // takes no argument
    if (has_value) {
      if (Error e = fv->Set(value)) {
        *err = Fail(Sprintf("invalid boolean value %q for -%s: %v", value, name, e));
        return false;
      }
    } else if (Error e = fv->Set("true")) {
      *err = Fail(Sprintf("invalid boolean flag %s: %v", name, e));
      return false;
    }
  } else {
    // The next argument is taken even when it starts with a dash: "-s -b" sets s to "-b".
    if (!has_value && !args_.empty()) {
      value = args_.front();
      args_.erase(args_.begin());
      has_value = true;
    }
    if (!has_value) {
      *err = Fail(Sprintf("flag needs an argument: -%s", name));
      return false;
    }
    if (Error e = fv->Set(value)) {
      *err = Fail(Sprintf("invalid value %q for flag -%s: %v", value, name, e));
      return false;
    }
  }
  // Only a successful set is recorded; a flag given twice is counted once.
  actual_.insert(std::string(name));
  return true;
}

Error FlagSet::Parse(std::span<const std::string> args) {
  // parsed_ is set even when parsing fails.
  parsed_ = true;
  args_.assign(args.begin(), args.end());
  Error err;
  // The loop ends at a non-flag, after "--", or on an error; err stays empty except for an error.
  while (ParseOne(&err)) {
  }
  return err;
}

std::string FlagSet::Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second.flag;
}

// Unlike Parse, Set writes nothing to the output and returns the value's own error unwrapped, e.g.
// "parse error".
Error FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Errorf("no such flag -%s", name);
  if (Error err = it->second.flag.value->Set(value)) return err;
  actual_.insert(std::string(name));
  return {};
}

bool FlagSet::IsSet(std::string_view name) const { return actual_.contains(name); }

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  // actual_ only ever receives names found in formal_, so find always succeeds here; std::set
  // iterates in name order.
  for (const std::string& name : actual_) fn(formal_.find(name)->second.flag);
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, entry] : formal_) fn(entry.flag);
}

// The stream is captured by pointer and must outlive the set.
void FlagSet::SetOutput(std::ostream* out) {
  output_ = [out](std::string_view text) {
    out->write(text.data(), static_cast<std::streamsize>(text.size()));
  };
}

void FlagSet::SetOutput(Writer write) { output_ = write ? std::move(write) : WriteStderr; }

void FlagSet::SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

void FlagSet::Usage() const {
  // A custom usage replaces the whole default text, heading and defaults alike.
  if (usage_) {
    usage_();
    return;
  }
  output_(name_.empty() ? std::string("Usage:\n") : Sprintf("Usage of %s:\n", name_));
  PrintDefaults();
}

// Only the first back-quoted pair counts, and "``" gives an empty name, so the flag prints like a
// bool; an unclosed back quote falls through to the type's word.
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag) {
  const std::string& usage = flag.usage;
  if (size_t open = usage.find('`'); open != std::string::npos) {
    if (size_t close = usage.find('`', open + 1); close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  // A bool flag shows no value word even when its TypeName is not empty.
  if (flag.value->IsBoolFlag()) return {"", usage};
  return {std::string(flag.value->TypeName()), usage};
}

void FlagSet::PrintDefaults() const {
  for (const auto& [_, entry] : formal_) {
    const Flag& flag = entry.flag;
    // Output is sorted by name as std::map orders it, so upper-case names come before lower-case
    // ones.
    std::string line = "  -" + flag.name;
    auto [name, usage] = UnquoteUsage(flag);
    if (!name.empty()) line += " " + name;
    // A one-letter bool flag keeps its usage on the same line; the four
    // spaces before the tab align for both 4- and 8-column tab stops.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Each newline in the usage continues on an indented line.
    line += ReplaceAll(usage, "\n", "\n    \t");
    // The default is left out when it equals the zero text, e.g. "false" for a bool or "0s" for a
    // duration.
    if (flag.def_value != flag.value->ZeroString()) {
      // String defaults are quoted so that "0" reads (default "0") and not (default 0).
      if (dynamic_cast<const StringValue*>(flag.value) != nullptr) {
        line += Sprintf(" (default %q)", flag.def_value);
      } else {
        line += Sprintf(" (default %v)", flag.def_value);
      }
    }
    line += "\n";
    output_(line);
  }
}

}  // namespace tv::base
