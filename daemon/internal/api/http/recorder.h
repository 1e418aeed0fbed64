#pragma once

#include <string>
#include <string_view>

#include "api/http/http.h"

namespace tv::api::http {

// Recorder keeps an answer in memory for tests to inspect; it cannot stream.
class Recorder : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void WriteHeader(int code) override {
    if (status == 0) status = code;
  }
  base::Error Write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
    return {};
  }
  bool Flush() override { return false; }
  bool Stream(StreamFunc) override { return false; }

  Header header_;
  int status = 0;  // 0 until the handler wrote something
  std::string body;
};

}  // namespace tv::api::http
