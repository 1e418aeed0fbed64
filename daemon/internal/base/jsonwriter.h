#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tv::base {

class RawJson;

// AppendJsonString appends s as a JSON string exactly as DumpJson writes it
// (<, >, & and U+2028/U+2029 escaped, invalid UTF-8 as \ufffd).
void AppendJsonString(std::string& out, std::string_view s);

// JsonWriter writes compact JSON straight into a string, for hot paths where
// building a Json value first would cost more than the encoding itself. The
// output matches DumpJson of the same value. Commas are placed for you:
//   JsonWriter w;
//   w.BeginObject().Key("id").String(id).Key("tags").BeginArray();
//   for (auto& t : tags) w.String(t);
//   w.EndArray().EndObject();
//   std::string text = w.Take();
class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Raw embeds text that is already one compact JSON value; empty writes null.
  JsonWriter& Raw(std::string_view text);
  JsonWriter& Raw(const RawJson& raw);

  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();  // a comma before every element but the first

  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool after_key_ = false;
};

}  // namespace tv::base
