#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "base/error.h"
#include "base/format.h"

namespace {

using namespace std::chrono_literals;

void BM_SprintfMessage(benchmark::State& state) {
  const std::string target = "tv-0f3c2a";
  for (auto _ : state) {
    std::string s =
        tv::base::Sprintf("sbridge serve %q: socket %s not ready after %v: %s", target,
                          "/run/user/0/tessavine/tv-0f3c2a.sock", 2000ms, "exit status 1");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SprintfMessage);

void BM_ErrorfWrap(benchmark::State& state) {
  const tv::base::Error cause = tv::base::Error::New("no such file or directory");
  for (auto _ : state) {
    tv::base::Error err = tv::base::Errorf("loading settings %s: %w", "/x/settings.json", cause);
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_ErrorfWrap);

}  // namespace
