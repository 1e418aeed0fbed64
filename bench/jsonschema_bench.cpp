/*
 * Measures a JSON Schema validator on one fixed schema: compiling it alone, validating a
 * conforming and a nonconforming instance against a schema compiled once, the same two validations
 * with a fresh compile in every iteration, and the boolean Valid check on the nonconforming
 * instance. Instance text is parsed before each timed loop, so JSON parsing never counts toward a
 * measurement. The shared Validate helper reports how many entries the last Validate call returned
 * as a failures counter.
 */
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "jsonschema/jsonschema.h"

namespace {

using tv::base::Json;
using tv::jsonschema::Schema;

// A launch schema of the usual size: about twenty settings, two of them
// nested groups, with every keyword kind the validator knows.
constexpr const char* kSchema = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "type": "object",
  "additionalProperties": false,
  "required": ["model"],
  "properties": {
    "model": {"type": "string", "enum": ["fast", "balanced", "deep", "vendor/large-2"]},
    "title": {"type": ["string", "null"], "maxLength": 120},
    "prompt": {"type": "string", "minLength": 1, "maxLength": 20000},
    "branch": {"type": "string", "pattern": "^[A-Za-z0-9]([A-Za-z0-9._/-]*[A-Za-z0-9])?$"},
    "resume": {"type": "boolean", "default": false},
    "temperature": {"type": "number", "minimum": 0, "maximum": 1.5},
    "effort": {"oneOf": [{"const": "low"}, {"const": "medium"}, {"const": "high"}]},
    "tags": {"type": "array", "uniqueItems": true, "items": {"type": "string", "maxLength": 32}},
    "sandbox": {
      "type": "object",
      "additionalProperties": false,
      "x-source": "sandbox",
      "properties": {
        "enabled": {"type": "boolean", "default": true},
        "network": {"type": "string", "enum": ["none", "proxy", "open"], "default": "proxy"},
        "cpus": {"type": "number", "minimum": 0.25, "maximum": 16, "default": 2},
        "memoryMiB": {"type": "integer", "minimum": 256, "maximum": 65536},
        "tools": {"type": "array", "uniqueItems": true,
                  "items": {"oneOf": [{"const": "git"}, {"const": "node"}, {"const": "python"}]}},
        "env": {"type": "object", "patternProperties": {"^[A-Z_][A-Z0-9_]*$": {"type": "string"}},
                "additionalProperties": false},
        "mounts": {
          "type": "array",
          "items": {
            "type": "object",
            "required": ["path"],
            "additionalProperties": false,
            "properties": {
              "path": {"type": "string", "pattern": "^/"},
              "readOnly": {"type": "boolean", "default": true}
            }
          }
        }
      }
    },
    "review": {
      "type": "object",
      "properties": {
        "reviewer": {"type": "string", "minLength": 1},
        "strict": {"type": "boolean"},
        "rounds": {"type": "integer", "minimum": 1, "maximum": 5}
      }
    }
  }
})";

// Fills every property, including both nested groups. The null title passes because its type list
// includes null, and the second mount may leave out readOnly because only path is required.
constexpr const char* kValid = R"({
  "model": "vendor/large-2", "title": null, "prompt": "Fix the flaky test in store", "branch": "fix/flaky-store",
  "resume": false, "temperature": 0.7, "effort": "medium", "tags": ["ci", "store"],
  "sandbox": {"enabled": true, "network": "proxy", "cpus": 2.5, "memoryMiB": 4096, "tools": ["git", "node"],
              "env": {"GOFLAGS": "-mod=mod", "CI": "1"},
              "mounts": [{"path": "/work/cache", "readOnly": true}, {"path": "/tmp/scratch"}]},
  "review": {"reviewer": "lead", "strict": true, "rounds": 2}
})";

// Breaks a keyword in most properties. Model is missing though required, prompt is shorter than
// minLength 1, and temperature 2 exceeds the maximum of 1.5. The tags repeat under uniqueItems,
// and memoryMiB 100.5 is not an integer. The env key lower fails the uppercase name pattern, and
// unknown falls under additionalProperties false.
constexpr const char* kInvalid = R"({
  "title": 7, "prompt": "", "branch": "bad..name/", "temperature": 2, "effort": "extreme", "tags": ["a", "a"],
  "sandbox": {"enabled": "yes", "network": "wide", "cpus": 0.1, "memoryMiB": 100.5, "tools": ["git", "rust"],
              "env": {"lower": "x"}, "mounts": [{"readOnly": 1}, {"path": "relative", "extra": true}]},
  "review": {"rounds": 9},
  "unknown": 1
})";

// Times Compile alone. DoNotOptimize keeps the compiled result from being dropped as unused.
void BM_Compile(benchmark::State& state) {
  for (auto _ : state) {
    auto s = Schema::Compile(kSchema);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Compile);

// The instance is parsed and the schema compiled once, outside the loop. With compile_each_time,
// every iteration first replaces schema with a fresh Compile, so each one pays for compile plus
// validate.
void Validate(benchmark::State& state, const char* instance_text, bool compile_each_time) {
  Json instance = Json::parse(instance_text);
  Schema schema = *Schema::Compile(kSchema);
  size_t failures = 0;
  for (auto _ : state) {
    if (compile_each_time) schema = *Schema::Compile(kSchema);
    auto out = schema.Validate(instance);
    // Schema and instance are the same in every iteration, so the count from the last iteration
    // stands for all of them and can be reported after the loop.
    failures = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["failures"] = static_cast<double>(failures);
}

// Four variants: the valid or invalid instance, each with the schema compiled once or compiled
// again in every iteration.
void BM_ValidateValid(benchmark::State& state) { Validate(state, kValid, false); }
BENCHMARK(BM_ValidateValid);
void BM_ValidateInvalid(benchmark::State& state) { Validate(state, kInvalid, false); }
BENCHMARK(BM_ValidateInvalid);
void BM_CompileAndValidateValid(benchmark::State& state) { Validate(state, kValid, true); }
BENCHMARK(BM_CompileAndValidateValid);
void BM_CompileAndValidateInvalid(benchmark::State& state) { Validate(state, kInvalid, true); }
BENCHMARK(BM_CompileAndValidateInvalid);

// Asks Valid rather than Validate about the invalid instance against a schema compiled once, so
// its time can be set beside BM_ValidateInvalid.
void BM_ValidInvalid(benchmark::State& state) {
  Json instance = Json::parse(kInvalid);
  Schema schema = *Schema::Compile(kSchema);
  for (auto _ : state) benchmark::DoNotOptimize(schema.Valid(instance));
}
BENCHMARK(BM_ValidInvalid);

}  // namespace
