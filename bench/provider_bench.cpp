// ValidateConfig (the schema compiled on every call) and WithoutDefaults on a
// schema shaped like a sandboxed agent option: agent settings plus a
// container group with oneOf choices, patterns, nested objects and defaults.
#include <string>

#include <benchmark/benchmark.h>

#include "base/error.h"
#include "provider/validate.h"

namespace {

// ValidateConfig takes this text on every call, so each iteration includes compiling it. The empty
// schema under patternProperties admits a playwrightMcp key, which additionalProperties false
// would otherwise reject. The domain pattern ends in a repeated dot-and-label group, so a name
// needs at least one dot.
const char* const kSchema = R"({
  "type": "object",
  "additionalProperties": false,
  "properties": {
    "model": {"type": "string", "title": "Model", "enum": ["opus", "sonnet", "haiku"]},
    "prompt": {"type": "string", "title": "Prompt", "maxLength": 20000},
    "skipPermissions": {"type": "boolean", "default": false},
    "zorvane": {
      "type": "object",
      "title": "Container",
      "additionalProperties": false,
      "properties": {
        "features": {
          "type": "array", "title": "Features", "uniqueItems": true,
          "items": {"type": "string", "oneOf": [
            {"const": "node", "title": "Node.js"}, {"const": "python", "title": "Python"},
            {"const": "go", "title": "Go"}, {"const": "rust", "title": "Rust"},
            {"const": "java", "title": "Java"}, {"const": "playwright", "title": "Playwright"}]},
          "default": ["node"], "x-source": "Zorvane global config"
        },
        "dirs": {
          "type": "array", "title": "Directories", "default": [],
          "items": {"type": "object", "title": "Directory", "additionalProperties": false,
            "required": ["path"],
            "properties": {
              "path": {"type": "string", "title": "Path", "minLength": 1, "format": "directory"},
              "readonly": {"type": "boolean", "title": "Read-only", "default": true}}}
        },
        "ports": {
          "type": "array", "uniqueItems": true, "default": [],
          "items": {"type": "string", "pattern": "^(\\[[^\\]]*\\]:|\\*:|[0-9]{1,3}(\\.[0-9]{1,3}){3}:)?((0|0*([1-9][0-9]{0,3}|[1-5][0-9]{4}|6[0-4][0-9]{3}|65[0-4][0-9]{2}|655[0-2][0-9]|6553[0-5])):)?0*([1-9][0-9]{0,3}|[1-5][0-9]{4}|6[0-4][0-9]{3}|65[0-4][0-9]{2}|655[0-2][0-9]|6553[0-5])$"}
        },
        "bridgePorts": {
          "type": "array", "uniqueItems": true, "default": [],
          "items": {"type": "integer", "minimum": 1, "maximum": 65535}
        },
        "allowAllNetwork": {"type": "boolean", "default": false, "x-source": "Zorvane defaults"},
        "allowDomains": {
          "type": "array", "uniqueItems": true, "default": [],
          "items": {"type": "string", "maxLength": 253,
            "pattern": "^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)+$"},
          "x-disabled-when": {"allowAllNetwork": true}
        },
        "hostConfig": {"type": "boolean", "default": true}
      },
      "patternProperties": {"^playwrightMcp$": {}}
    }
  }
})";

// Conforms to the schema. The features are distinct consts from the oneOf, the dir has a non-empty
// path, and 5432 lies within 1..65535. Both domains contain a dot.
const char* const kValid = R"({"model": "opus", "skipPermissions": false,
  "zorvane": {"features": ["python", "node"], "dirs": [{"path": "/src/lib", "readonly": false}],
    "ports": ["3000", "127.0.0.1:8080:80"], "bridgePorts": [5432],
    "allowAllNetwork": false, "allowDomains": ["example.com", "api.example.org"],
    "hostConfig": true}})";

// Fails many keywords at once. Gpt is outside the model enum, and extra is not a declared
// property. Cobol matches no oneOf const, and node repeats under uniqueItems. The empty path
// breaks minLength 1, and bridgePorts 0 and 70000 fall outside 1..65535. AllowAllNetwork is a
// string, and localhost has no dot for the domain pattern.
const char* const kInvalid = R"({"model": "gpt", "extra": 1,
  "zorvane": {"features": ["cobol", "node", "node"], "dirs": [{"path": ""}],
    "ports": ["99999"], "bridgePorts": [0, 70000],
    "allowAllNetwork": "yes", "allowDomains": ["localhost"], "hostConfig": true}})";

// A non-empty Error means the valid configuration was rejected, and then the timing would not
// measure the intended path. The benchmark is marked skipped with the error's message instead.
void BM_ValidateConfigValid(benchmark::State& state) {
  for (auto _ : state) {
    tv::base::Error err = tv::provider::ValidateConfig(kSchema, kValid);
    if (err) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_ValidateConfigValid);

// The reverse guard: an empty Error means the invalid text passed, so the run is skipped.
void BM_ValidateConfigInvalid(benchmark::State& state) {
  for (auto _ : state) {
    tv::base::Error err = tv::provider::ValidateConfig(kSchema, kInvalid);
    if (!err) state.SkipWithError("the invalid configuration passed");
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_ValidateConfigInvalid);

// Previous is built once, outside the loop, so only the WithoutDefaults call is timed. Its
// hostConfig true equals both the schema default and the value in kValid.
void BM_WithoutDefaults(benchmark::State& state) {
  const std::string previous = R"({"zorvane": {"hostConfig": true}})";
  for (auto _ : state) {
    std::string out = tv::provider::WithoutDefaults(kSchema, kValid, previous);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_WithoutDefaults);

}  // namespace
