#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

// Command-line flags: single-dash (or double-dash) names, parsed until the
// first non-flag; a parse error is returned, never fatal.
namespace tv::base {

// ErrHelp is what Parse returns for -h or -help when no such flag is defined.
inline const Error ErrHelp = Error::New("flag: help requested");

// FlagValue is the value behind a flag.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // String is the current value as text; a flag's default is its String at
  // definition.
  virtual std::string String() const = 0;
  // Set parses text into the value, or returns why it cannot.
  virtual Error Set(std::string_view text) = 0;
  // A bool flag takes no argument: "-v" sets "true", only "-v=false" sets another.
  virtual bool IsBoolFlag() const { return false; }
  // The word PrintDefaults shows after the name when the usage back-quotes none.
  virtual std::string_view TypeName() const { return "value"; }
  // The text of the type's zero value; PrintDefaults leaves out such a default.
  virtual std::string ZeroString() const { return ""; }
};

// Flag is one defined flag.
struct Flag {
  std::string name;
  std::string usage;
  FlagValue* value = nullptr;  // owned by its FlagSet
  std::string def_value;       // the default as text
};

// FlagSet is a set of flags and the arguments left after them; Parse returns
// its errors. Each definer binds a flag to a variable the caller owns, which
// must outlive the set, and stores the default in it at once. Defining a name
// twice is a programming error and aborts.
class FlagSet {
 public:
  using Writer = std::function<void(std::string_view)>;

  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  ~FlagSet();

  void String(std::string* target, std::string_view name, std::string_view value,
              std::string_view usage);
  void Bool(bool* target, std::string_view name, bool value, std::string_view usage);
  // Int and Uint read integer literals with base prefixes and "_" separators
  // (0x1f, 0o17, 0b101, 017, 1_000) within the C++ type's range.
  void Int(int* target, std::string_view name, int value, std::string_view usage);
  void Int64(int64_t* target, std::string_view name, int64_t value, std::string_view usage);
  void Uint(unsigned* target, std::string_view name, unsigned value, std::string_view usage);
  void Uint64(uint64_t* target, std::string_view name, uint64_t value, std::string_view usage);
  void Float64(double* target, std::string_view name, double value, std::string_view usage);
  // Duration reads ParseDuration's syntax ("1h30m", "250ms").
  void Duration(std::chrono::nanoseconds* target, std::string_view name,
                std::chrono::nanoseconds value, std::string_view usage);
  // Func calls set with every value given for the flag; an error it returns
  // fails the parse.
  void Func(std::string_view name, std::string_view usage,
            std::function<Error(std::string_view)> set);
  // BoolFunc is Func for a flag that takes no argument (set receives "true").
  void BoolFunc(std::string_view name, std::string_view usage,
                std::function<Error(std::string_view)> set);
  // Var defines a flag with a value of the caller's own type.
  void Var(std::unique_ptr<FlagValue> value, std::string_view name, std::string_view usage);

  // Parse reads flags from the front of args (without the program name): -name value,
  // -name=value, --name as -name; bool flags never take the next argument.
  // It stops at the first non-flag ("-" is one) or after "--". On an error
  // it writes the message, a newline and the usage to the output; -h and
  // -help, when not defined, write the usage and return ErrHelp.
  Error Parse(std::span<const std::string> args);
  bool Parsed() const { return parsed_; }
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }
  // Arg is the i'th remaining argument, or "" when there is none.
  std::string Arg(size_t i) const;
  // NFlag counts the flags that have been set.
  size_t NFlag() const { return actual_.size(); }

  // Lookup finds a defined flag, or returns null.
  const Flag* Lookup(std::string_view name) const;
  // Set sets a flag as if parsed: "no such flag -x", or the value's own error.
  Error Set(std::string_view name, std::string_view value);
  // IsSet reports whether the flag was given or Set.
  bool IsSet(std::string_view name) const;
  // Visit calls fn for each flag that was set, VisitAll for every flag, both
  // in name order.
  void Visit(const std::function<void(const Flag&)>& fn) const;
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

  const std::string& name() const { return name_; }
  // The output takes usage and error text; stderr unless set.
  void SetOutput(std::ostream* out);
  void SetOutput(Writer write);
  const Writer& Output() const { return output_; }
  // SetUsage replaces the usage text printer; an empty function restores the
  // default, "Usage of <name>:" and PrintDefaults.
  void SetUsage(std::function<void()> usage);
  // Usage prints the usage text.
  void Usage() const;
  // PrintDefaults writes every flag in name order: "  -name value", then the
  // usage indented on the next line (on the same line for a one-letter bool),
  // then " (default ...)" unless the default is the zero value.
  void PrintDefaults() const;

 private:
  struct Entry {
    Flag flag;
    std::unique_ptr<FlagValue> holder;
  };

  void Define(std::unique_ptr<FlagValue> value, std::string_view name, std::string_view usage);
  // ParseOne reads one flag from args_: true when it did, false at the end of
  // the flags or on an error (then *err is set).
  bool ParseOne(Error* err);
  Error Fail(std::string message);

  std::string name_;
  bool parsed_ = false;
  std::map<std::string, Entry, std::less<>> formal_;
  std::set<std::string, std::less<>> actual_;
  std::vector<std::string> args_;
  Writer output_;
  std::function<void()> usage_;
};

// UnquoteUsage gives the name PrintDefaults shows for a flag's value (the
// first back-quoted word of its usage, else the type's word) and the usage
// with the back quotes removed.
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag);

}  // namespace tv::base
