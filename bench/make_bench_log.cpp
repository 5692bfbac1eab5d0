// Writes a generated log as static files, one per page of 1000 entries, for
// the lookup benchmark (lookup_bench.py serves them with nginx):
//
//   make_bench_log DIR PAGES [ID SUBJECT_REF SIGNATURE PUBLIC_KEY_ID]...
//
// DIR/after-K.json is the page asked for with after=K (K = 0, 1000, ...); its
// last_id is K + 1000. Each quadruple replaces those fields of entry ID, so
// that chosen entries carry a benchmark's own nonce and signature.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/page.h"

int main(int argc, char** argv) {
  if (argc < 3 || (argc - 3) % 4 != 0) {
    std::fprintf(stderr, "usage: make_bench_log DIR PAGES [ID SUBJECT_REF SIGNATURE PUBLIC_KEY_ID]...\n");
    return 2;
  }
  const std::string dir = argv[1];
  const long pages = std::strtol(argv[2], nullptr, 10);
  std::vector<tve::bench::entryOverride> overrides;
  for (int i = 3; i + 3 < argc; i += 4) {
    overrides.push_back({std::strtoll(argv[i], nullptr, 10), argv[i + 1], argv[i + 2], argv[i + 3]});
  }
  constexpr int perPage = 1000;
  for (long k = 0; k < pages; ++k) {
    const std::int64_t after = k * perPage;
    const std::string body = tve::bench::makePage(after, perPage, overrides);
    const std::string path = dir + "/after-" + std::to_string(after) + ".json";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(body.data(), 1, body.size(), f) != body.size() || std::fclose(f) != 0) {
      std::perror(path.c_str());
      return 1;
    }
  }
  return 0;
}
