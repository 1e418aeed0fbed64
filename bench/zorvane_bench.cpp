// The sandbox tool's progress output through the line scanner: a first image
// build prints tens of megabytes of redrawn progress bars, and the scanner
// must keep up with the pipe.

#include <algorithm>
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "provider/zorvane/output.h"

namespace {

// Progress builds output like a container build: progress bars redrawn with
// CR and erase-line, coloured step lines, layer pulls and plain log lines.
std::string Progress(size_t size) {
  std::string out;
  out.reserve(size + 4096);
  char line[256];
  for (int step = 0; out.size() < size; ++step) {
    std::snprintf(line, sizeof line, "\x1b[1m\x1b[34m=> [%d/12] RUN npm ci --omit=dev\x1b[0m\r\n",
                  step % 12 + 1);
    out += line;
    for (int pct = 0; pct <= 100; pct += 4) {
      const int bar = pct / 4;
      std::snprintf(line, sizeof line, "\r\x1b[2K%s Downloading [%.*s>%*s] %3d%% %5.1fMB/48.2MB",
                    pct == 100 ? "\x1b[32m\xe2\x9c\x94\x1b[0m" : "\x1b[33m\xe2\xa0\x8b\x1b[0m",
                    bar, "=========================", 25 - bar, "", pct, pct * 0.482);
      out += line;
    }
    std::snprintf(line, sizeof line, "\r\n\x1b[32m%08x: Pull complete\x1b[0m\n", step * 2654435761u);
    out += line;
    out += "npm warn deprecated inflight@1.0.6: This module is not supported, and leaks memory\n";
    out += "\x1b]0;zorvane: building image\x07\x1b[?25l\x1b[?25h\n";
  }
  out.resize(size);
  return out;
}

void BM_ScanOutput(benchmark::State& state) {
  static const std::string input = Progress(64 << 20);
  size_t lines = 0;
  for (auto _ : state) {
    size_t off = 0;
    auto read = [&off](char* buf, size_t n) -> tv::base::Result<size_t> {
      const size_t take = std::min(n, input.size() - off);
      std::copy_n(input.data() + off, take, buf);
      off += take;
      return take;
    };
    lines = 0;
    tv::provider::zorvane::ScanOutput(read, [&lines](std::string&& line) {
      benchmark::DoNotOptimize(line.data());
      ++lines;
    });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_ScanOutput)->Unit(benchmark::kMillisecond);

}  // namespace
