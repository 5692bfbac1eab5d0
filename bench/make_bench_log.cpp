// Writes a generated log as static files, one per page of 1000 entries, for
// the lookup benchmark (lookup_bench.py serves them with nginx):
//
//   make_bench_log DIR PAGES [ID SUBJECT_REF SIGNATURE PUBLIC_KEY_ID]...
//   make_bench_log DIR PAGES @FILE
//
// DIR/after-K.json is the page asked for with after=K (K = 0, 1000, ...); its
// last_id is K + 1000. Each quadruple replaces those fields of entry ID, so
// that chosen entries carry a benchmark's own nonce and signature; @FILE reads
// the quadruples from FILE instead, one a line, fields separated by tabs (for
// the many entries of the batch benchmark).

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/page.h"

int main(int argc, char** argv) {
  if (argc < 3 || ((argc - 3) % 4 != 0 && !(argc == 4 && argv[3][0] == '@'))) {
    std::fprintf(stderr, "usage: make_bench_log DIR PAGES [ID SUBJECT_REF SIGNATURE PUBLIC_KEY_ID]... | @FILE\n");
    return 2;
  }
  const std::string dir = argv[1];
  const long pages = std::strtol(argv[2], nullptr, 10);
  constexpr int perPage = 1000;
  // The overrides of each page, so that a page looks only at its own.
  std::map<long, std::vector<tve::bench::EntryOverride>> overrides;
  const auto add = [&](tve::bench::EntryOverride o) { overrides[(o.id - 1) / perPage].push_back(std::move(o)); };
  if (argc == 4 && argv[3][0] == '@') {
    std::ifstream in(argv[3] + 1);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      tve::bench::EntryOverride o;
      std::string id;
      if (std::getline(fields, id, '\t') && std::getline(fields, o.subjectRef, '\t') &&
          std::getline(fields, o.signature, '\t') && std::getline(fields, o.publicKeyId)) {
        o.id = std::strtoll(id.c_str(), nullptr, 10);
        add(std::move(o));
      }
    }
  } else {
    for (int i = 3; i + 3 < argc; i += 4) add({std::strtoll(argv[i], nullptr, 10), argv[i + 1], argv[i + 2], argv[i + 3]});
  }
  for (long k = 0; k < pages; ++k) {
    const std::int64_t after = k * perPage;
    const std::string body = tve::bench::makePage(after, perPage, overrides[k]);
    const std::string path = dir + "/after-" + std::to_string(after) + ".json";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(body.data(), 1, body.size(), f) != body.size() || std::fclose(f) != 0) {
      std::perror(path.c_str());
      return 1;
    }
  }
  return 0;
}
