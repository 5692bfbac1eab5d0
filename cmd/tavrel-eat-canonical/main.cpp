// tavrel-eat-canonical: writes the bytes a signer signs so that the evidence
// verifies by its canonical form: the document without its top-level
// "signature" member, in canonical form, on standard output.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/text.h"
#include "canonical/canonical.h"
#include "json/scanner.h"

namespace {

constexpr std::string_view program = "tavrel-eat-canonical";
constexpr std::string_view usage = "usage: tavrel-eat-canonical <eat.json>\n";
constexpr std::string_view help =
    "usage: tavrel-eat-canonical <eat.json>\n"
    "\n"
    "Writes the canonical form of the evidence without its top-level \"signature\"\n"
    "member to standard output, with no final newline. An Ed25519 signature over\n"
    "exactly these bytes verifies as \"canonical-minus-sig\".\n";

int failWith(std::string_view stage, std::string_view cause) {
  tve::writeAll(STDERR_FILENO, tve::cat(program, ": ", stage, ": ", cause, "\n"));
  return 2;
}

std::string_view article(tve::json::ValueKind kind) {
  switch (kind) {
    case tve::json::ValueKind::Null: return "";
    case tve::json::ValueKind::Array:
    case tve::json::ValueKind::Object: return "an ";
    default: return "a ";
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe on standard output ends the process, even when the parent
  // left the signal ignored.
  std::signal(SIGPIPE, SIG_DFL);
  if (argc == 2) {
    std::string_view arg = argv[1];
    if (arg == "-h" || arg == "-help" || arg == "--help") {
      tve::writeAll(STDERR_FILENO, help);
      return 0;
    }
  }
  if (argc != 2) {
    tve::writeAll(STDERR_FILENO, usage);
    return 2;
  }
  // A name that holds a NUL byte cannot reach us through argv, so c_str() is
  // the whole path.
  const std::string path = argv[1];

  auto eatBytes = tve::readWholeFile(path);
  if (!eatBytes) return failWith("read EAT", eatBytes.error().text);

  auto canonicalBytes = tve::canonical::canonicalWithoutSignature(*eatBytes);
  if (!canonicalBytes) return failWith("parse EAT", canonicalBytes.error().text);
  // The document is well-formed by now; its first value is the root.
  tve::json::ValueKind root = tve::json::Scanner(*eatBytes).peek();
  if (root != tve::json::ValueKind::Object) {
    return failWith("parse EAT", tve::cat("the evidence is ", article(root), tve::json::kindName(root), ", not an object"));
  }

  if (!tve::writeAll(STDOUT_FILENO, *canonicalBytes)) return failWith("write canonical form", std::strerror(errno));
  return 0;
}
