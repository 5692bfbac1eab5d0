// Reading one generated 1000-entry log page, side by side in one binary:
//
//   ReadPageViews    the page as the lookup reads it: translog::readLogPage
//                    into a reused LogPage, the texts kept as views into
//                    the body (only the entry found is decoded), then the
//                    search
//   ReadLogPage      translog::readLogPage into a fresh DecodedLogPage, every text
//                    of every entry decoded into a string of its own
//   ScanPage         our scanner checking the page's syntax, keeping nothing
//   SimdjsonDom      simdjson's DOM parse (input padded beforehand), then the
//                    search over entries[*].subject_ref
//   RapidJsonDom     RapidJSON's DOM parse, then the same search
//
// The search looks for a nonce that is on no entry, so every entry is visited.
// At the end the rates are printed as ratios against simdjson.
//
//   cmake --build build --target read_page_bench
//   build/bench/read_page_bench --benchmark_repetitions=5

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bench/page.h"
#include "json/record.h"
#include "json/scanner.h"
#include "tests/support/log_page.h"
#include "translog/translog.h"

#if TVE_BENCH_SIMDJSON
#include <simdjson.h>
#endif
#if TVE_BENCH_RAPIDJSON
#include <rapidjson/document.h>
#endif

namespace {

constexpr int entriesPerPage = 1000;
constexpr std::string_view absentNonce = "nonce-not-on-this-page";

const std::string& pageBytes() {
  static const std::string page = tve::bench::makePage(0, entriesPerPage);
  return page;
}

void setRate(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
  state.counters["page_bytes"] = static_cast<double>(bytes);
}

void ReadLogPage(benchmark::State& state) {
  const std::string& body = pageBytes();
  for (auto _ : state) {
    auto page = tve::translog::readLogPage(body);
    if (!page || page->entries.size() != entriesPerPage) {
      state.SkipWithError("page not read");
      break;
    }
    bool found = false;
    for (const auto& e : page->entries) found |= e.subjectRef == absentNonce;
    benchmark::DoNotOptimize(found);
  }
  setRate(state, body.size());
}
BENCHMARK(ReadLogPage)->Unit(benchmark::kMicrosecond);

void ReadPageViews(benchmark::State& state) {
  const std::string& body = pageBytes();
  // As in the lookup: one entry list serves every page.
  tve::translog::LogPage page;
  for (auto _ : state) {
    auto r = tve::translog::readLogPage(body, page);
    if (!r || page.entries.size() != entriesPerPage) {
      state.SkipWithError("page not read");
      break;
    }
    bool found = false;
    for (const auto& e : page.entries) found |= e.subjectRef.equals(absentNonce);
    benchmark::DoNotOptimize(found);
  }
  setRate(state, body.size());
}
BENCHMARK(ReadPageViews)->Unit(benchmark::kMicrosecond);

void ScanPage(benchmark::State& state) {
  const std::string& body = pageBytes();
  for (auto _ : state) {
    tve::json::Scanner sc(body);
    bool ok = sc.skipValue() && sc.finish();
    if (!ok) {
      state.SkipWithError("page not scanned");
      break;
    }
  }
  setRate(state, body.size());
}
BENCHMARK(ScanPage)->Unit(benchmark::kMicrosecond);

#if TVE_BENCH_SIMDJSON
void SimdjsonDom(benchmark::State& state) {
  const simdjson::padded_string padded(pageBytes());
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element doc;
    if (parser.parse(padded).get(doc) != simdjson::SUCCESS) {
      state.SkipWithError("simdjson parse failed");
      break;
    }
    bool found = false;
    std::size_t n = 0;
    for (simdjson::dom::element e : doc["entries"].get_array()) {
      std::string_view s;
      if (e["subject_ref"].get(s) == simdjson::SUCCESS) found |= s == absentNonce;
      ++n;
    }
    if (n != entriesPerPage) state.SkipWithError("simdjson: wrong entry count");
    benchmark::DoNotOptimize(found);
  }
  setRate(state, pageBytes().size());
}
BENCHMARK(SimdjsonDom)->Unit(benchmark::kMicrosecond);
#endif

#if TVE_BENCH_RAPIDJSON
void RapidJsonDom(benchmark::State& state) {
  const std::string& body = pageBytes();
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse(body.data(), body.size());
    if (doc.HasParseError()) {
      state.SkipWithError("RapidJSON parse failed");
      break;
    }
    bool found = false;
    std::size_t n = 0;
    for (const auto& e : doc["entries"].GetArray()) {
      auto it = e.FindMember("subject_ref");
      if (it != e.MemberEnd() && it->value.IsString()) {
        found |= std::string_view(it->value.GetString(), it->value.GetStringLength()) == absentNonce;
      }
      ++n;
    }
    if (n != entriesPerPage) state.SkipWithError("RapidJSON: wrong entry count");
    benchmark::DoNotOptimize(found);
  }
  setRate(state, body.size());
}
BENCHMARK(RapidJsonDom)->Unit(benchmark::kMicrosecond);
#endif

// The console output, then each benchmark's rate as a ratio to simdjson's
// (medians when repetitions are asked for).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      auto rate = r.counters.find("bytes_per_second");
      if (rate == r.counters.end()) continue;
      const std::string name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name == "median") medians_[name] = rate->second.value;
      } else {
        single_[name] = rate->second.value;
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    auto rates = medians_.empty() ? single_ : medians_;
    std::printf("\nrates (%s, MB/s = 10^6 bytes/s):\n", medians_.empty() ? "one run each" : "medians");
    auto reference = rates.find("SimdjsonDom");
    for (const auto& [name, rate] : rates) {
      std::printf("  %-14s %8.0f MB/s", name.c_str(), rate / 1e6);
      if (reference != rates.end() && reference->second > 0) std::printf("   %.2f x simdjson", rate / reference->second);
      std::printf("\n");
    }
  }

 private:
  std::map<std::string, double> medians_;
  std::map<std::string, double> single_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
