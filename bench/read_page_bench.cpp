// Reading one 1000-entry log page into a logPage: entries shaped like real
// ones (64-hex hashes, an 88-character Base64 signature, RFC 3339 times).
//
//   cmake --build build --target read_page_bench && build/bench/read_page_bench

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "translog/translog.h"

namespace {

std::string hex64(unsigned seed) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s(64, '0');
  for (auto& c : s) {
    seed = seed * 1103515245u + 12345u;
    c = digits[(seed >> 16) & 15];
  }
  return s;
}

std::string makePage(int entries) {
  std::string page = "{\"entries\":[";
  for (int i = 1; i <= entries; ++i) {
    if (i > 1) page += ',';
    char created[40];
    std::snprintf(created, sizeof created, "2026-12-%02dT%02d:%02d:%02d.%06dZ", 1 + i % 28, i % 24, i % 60, (i * 7) % 60,
                  i * 37 % 1000000);
    page += "{\"id\":" + std::to_string(i) + ",\"kind\":\"eat\",\"tenant_id\":\"tenant-" + std::to_string(i % 17) +
            "\",\"subject_ref\":\"nonce-" + hex64(static_cast<unsigned>(i)).substr(0, 32) + "\",\"payload_hash\":\"" +
            hex64(static_cast<unsigned>(i) * 3) + "\",\"prev_entry_hash\":\"" + hex64(static_cast<unsigned>(i) * 5) +
            "\",\"this_entry_hash\":\"" + hex64(static_cast<unsigned>(i) * 7) + "\",\"signature\":\"" +
            std::string(86, 'Q') + "==\",\"public_key_id\":\"" + hex64(static_cast<unsigned>(i) * 11).substr(0, 16) +
            "\",\"created_at\":\"" + created + "\"}";
  }
  page += "],\"last_id\":" + std::to_string(entries) + "}";
  return page;
}

void ReadLogPage(benchmark::State& state) {
  const std::string body = makePage(1000);
  for (auto _ : state) {
    auto page = tve::translog::readLogPage(body);
    if (!page || page->Entries.size() != 1000) state.SkipWithError("page not read");
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["page_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(ReadLogPage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
