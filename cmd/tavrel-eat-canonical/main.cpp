// tavrel-eat-canonical: writes the bytes a signer signs so that the evidence
// verifies by its canonical form: the document without its top-level
// "signature" member, in canonical form, on standard output.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "base/build_config.h"
#include "base/io.h"
#include "base/mapped_file.h"
#include "base/text.h"
#include "canonical/canonical.h"
#include "cmd/common/entry.h"
#include "codec/quote.h"
#include "json/scanner.h"

namespace {

constexpr std::string_view program = "tavrel-eat-canonical";
constexpr std::string_view usage = "usage: tavrel-eat-canonical [--] <eat.json>\n";
constexpr std::string_view help =
    "usage: tavrel-eat-canonical [--] <eat.json>\n"
    "\n"
    "Writes the canonical form of the evidence without its top-level \"signature\"\n"
    "member to standard output, with no final newline. An Ed25519 signature over\n"
    "exactly these bytes verifies as \"canonical-minus-sig\".\n"
    "\n"
    "  -h, --help   this help\n"
    "  --version    the program's version\n"
    "  --           the next argument is the file, even if it starts with -\n";

// Failures of every kind end with this status; help and version with 0.
constexpr int failure = 2;

int failWith(std::string_view stage, std::string_view cause) {
  tve::writeAll(STDERR_FILENO, tve::cat(program, ": ", stage, ": ", cause, "\n"));
  return failure;
}

std::string_view article(tve::json::ValueKind kind) {
  switch (kind) {
    case tve::json::ValueKind::Null: return "";
    case tve::json::ValueKind::Array:
    case tve::json::ValueKind::Object: return "an ";
    default: return "a ";
  }
}

int run(int argc, char** argv) {
  // The command line: options first, then the one file.
  std::string path;
  int files = 0;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (options && arg == "--") {
      options = false;
      continue;
    }
    if (options && arg.starts_with("-")) {
      if (arg == "-h" || arg == "--help") {
        tve::writeAll(STDERR_FILENO, help);
        return 0;
      }
      if (arg == "--version") {
        tve::writeAll(STDOUT_FILENO, tve::cat(program, " ", tve::build::version, "\n"));
        return 0;
      }
      tve::writeAll(STDERR_FILENO, tve::cat(program, ": unknown option ", tve::codec::quote(arg), "\n", usage));
      return failure;
    }
    // A name that holds a NUL byte cannot reach us through argv, so c_str()
    // is the whole path.
    path = arg;
    ++files;
  }
  if (files != 1) {
    tve::writeAll(STDERR_FILENO, usage);
    return failure;
  }

  // Mapped, not read: the document is gone through twice (read, then
  // written from), and a mapping of a cached file costs no fresh memory.
  auto eatBytes = tve::mapWholeFile(path);
  if (!eatBytes) {
    // A file too large for the memory there is reads as running out of it.
    if (eatBytes.error().is(tve::Error::Kind::outOfMemory)) throw std::bad_alloc();
    return failWith("read EAT", eatBytes.error().text);
  }
  // A file changed while it was mapped is reported as such, whatever the
  // reading or writing made of the bytes it then saw.
  // A large document's arrays are read and written by every processor the
  // process may run on.
  auto doc = tve::canonical::readEditLayout(eatBytes->bytes(), tve::cli::processorsAvailable());
  if (auto same = eatBytes->unchanged(); !same) return failWith("read EAT", same.error().text);
  if (!doc) return failWith("parse EAT", doc.error().text);
  const tve::json::ValueKind root = doc->kind();
  if (root != tve::json::ValueKind::Object) {
    return failWith("parse EAT", tve::cat("the evidence is ", article(root), tve::json::kindName(root), ", not an object"));
  }
  tve::canonical::removeSignature(*doc);

  // Written as it is made, a block at a time.
  int writeError = 0;
  const bool written = tve::canonical::encodeCanonical(*doc, [&](std::string_view block) {
    if (tve::writeAll(STDOUT_FILENO, block)) return true;
    writeError = errno;
    return false;
  });
  if (auto same = eatBytes->unchanged(); !same) return failWith("read EAT", same.error().text);
  if (!written) return failWith("write canonical form", std::strerror(writeError));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Failures of every kind end with the same status as the guard's.
  static_assert(failure == tve::cli::lastWordsStatus);
  constexpr tve::cli::LastWords words{program, "", "unexpected failure"};
  return tve::cli::guardedMain(argc, argv, words, run);
}
