#include "http/certs.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/io.h"

namespace tve::http {
namespace {

// Trust files are small; anything larger is no bundle a system ships.
constexpr off_t kMaxTrustFileBytes = off_t{16} << 20;

std::optional<std::string> readFile(const std::string& path) {
  // Regular files only (links followed): a directory or a pipe is no bundle,
  // and opening without blocking keeps a pipe or a device from holding the
  // program.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::optional<std::string> text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxTrustFileBytes) {
    if (auto data = readToEnd(fd, path, static_cast<std::size_t>(st.st_size))) text = std::move(*data);
  }
  ::close(fd);
  return text;
}

X509* parseCertificate(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

// Calls f for every certificate of a PEM text that parses.
template <class F>
void forEachCertificate(std::string_view text, F f);

// The directories of a lookup and the subject hashes already looked up.
struct HashedDirs {
  std::vector<std::string> dirs;
  std::unordered_set<unsigned long> done;
};

// OpenSSL's own directory lookup opens "<hash>.<n>" in a way that a pipe
// blocks, before any time limit can act. This one opens without blocking,
// reads regular files only, and otherwise does the same: every certificate of
// the files named by the subject's hash goes into the store, and the store's
// certificate with that subject is the answer.
int lookUpBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  auto* dirs = static_cast<HashedDirs*>(X509_LOOKUP_get_method_data(lookup));
  if (type != X509_LU_X509 || name == nullptr || dirs == nullptr) return 0;
  const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, nullptr);
  // What one look-up found is in the store from then on.
  if (!dirs->done.insert(hash).second) return 0;
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  bool added = false;
  char file[32];
  for (const std::string& dir : dirs->dirs) {
    for (int n = 0;; ++n) {
      std::snprintf(file, sizeof file, "/%08lx.%d", hash, n);
      const std::string path = dir + file;
      struct stat st{};
      if (::stat(path.c_str(), &st) != 0) break;  // the names run on without gaps
      const auto text = readFile(path);
      if (!text) continue;
      forEachCertificate(*text, [&](X509* cert) {
        added |= X509_STORE_add_cert(store, cert) == 1;
        X509_free(cert);
      });
    }
  }
  if (!added) return 0;
  // As OpenSSL's own lookup does: the answer is the store's certificate,
  // lent, not a reference of its own (the caller takes one).
  if (X509_STORE_lock(store) != 1) return 0;
  X509_OBJECT* held = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  X509* cert = held != nullptr ? X509_OBJECT_get0_X509(held) : nullptr;
  const int ok = cert != nullptr && X509_OBJECT_set1_X509(ret, cert) == 1;
  if (ok) X509_free(cert);  // the reference set1 took; the store keeps its own
  X509_STORE_unlock(store);
  return ok;
}

void freeHashedDirs(X509_LOOKUP* lookup) {
  delete static_cast<HashedDirs*>(X509_LOOKUP_get_method_data(lookup));
  X509_LOOKUP_set_method_data(lookup, nullptr);
}

X509_LOOKUP_METHOD* hashedDirsMethod() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("hashed directories, regular files only");
    if (m != nullptr) {
      X509_LOOKUP_meth_set_get_by_subject(m, lookUpBySubject);
      X509_LOOKUP_meth_set_free(m, freeHashedDirs);
    }
    return m;
  }();
  return method;
}

// Each CERTIFICATE block of a PEM text, from its BEGIN line to its END line;
// other blocks (keys, CRLs) and any text around them are left out.
template <class F>
void forEachCertificateBlock(std::string_view text, F f) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    const std::size_t end = text.find(kEnd, pos + kBegin.size());
    if (end == std::string_view::npos) return;
    f(text.substr(pos, end + kEnd.size() - pos));
    pos = end + kEnd.size();
  }
}

template <class F>
void forEachCertificate(std::string_view text, F f) {
  forEachCertificateBlock(text, [&](std::string_view block) {
    if (X509* cert = parseCertificate(block)) f(cert);
  });
}

}  // namespace

void RootCertificates::Free::operator()(X509* cert) const { X509_free(cert); }

void RootCertificates::addTo(X509_STORE* store) const {
  // A certificate the store holds already is passed over by it.
  for (const auto& cert : certs_) X509_STORE_add_cert(store, cert.get());
  if (indexedDirs_.empty() || hashedDirsMethod() == nullptr) return;
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, hashedDirsMethod());
  if (lookup == nullptr || X509_LOOKUP_get_method_data(lookup) != nullptr) return;
  X509_LOOKUP_set_method_data(lookup, new HashedDirs{indexedDirs_, {}});
}

namespace {

// Collects the certificates of PEM texts, each distinct block parsed once.
class Collector {
 public:
  explicit Collector(std::vector<std::unique_ptr<X509, RootCertificates::Free>>& out) : out_(out) {}
  // Every CERTIFICATE block of text that parses; other blocks (keys, CRLs)
  // and any text around them are left out.
  void add(std::string_view text) { forEachBlock(text, true); }
  // The blocks of text will be found another way: not parsed here, and not
  // when they come again.
  void skip(std::string_view text) { forEachBlock(text, false); }

 private:
  void forEachBlock(std::string_view text, bool parse);
  std::vector<std::unique_ptr<X509, RootCertificates::Free>>& out_;
  std::unordered_set<std::string> seen_;
};

void Collector::forEachBlock(std::string_view text, bool parse) {
  forEachCertificateBlock(text, [&](std::string_view block) {
    if (seen_.emplace(block).second && parse) {
      if (X509* cert = parseCertificate(block)) out_.emplace_back(cert);
    }
  });
}

std::vector<std::string> splitDirs(const std::string& list) {
  std::vector<std::string> dirs;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = list.find(':', start);
    dirs.push_back(list.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return dirs;
}

// The name a symbolic link to a file of the same directory points at
// ("5ad8a5d6.0" -> "ca.pem"); empty for anything else.
std::string sameDirLinkTarget(const std::filesystem::path& path) {
  // readlink alone: it fails for anything that is no link.
  char target[4096];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof target) return {};
  const std::string_view name(target, static_cast<std::size_t>(n));
  if (name.find('/') != std::string_view::npos) return {};
  return std::string(name);
}

// A name of the subject-hash index: eight hexadecimal digits, ".", a number.
bool isHashName(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (i == 8 ? c != '.' : i < 8 ? !hex : !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// One directory of roots. The files that a hash-named link points at are
// found through that index by the TLS library when a chain needs them, so
// they are not parsed up front; every other file (a bundle, a plain name
// without a link) is.
struct RootDir {
  std::string path;
  std::vector<std::filesystem::path> indexed, others;
};

RootDir listDir(const std::string& dir) {
  RootDir out{dir, {}, {}};
  std::vector<std::filesystem::directory_entry> entries;
  std::unordered_set<std::string> linked;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // A hash-named link to a file of the same directory is only another
    // name of a file read anyway (any other same-file link is read twice,
    // and its certificates are parsed once).
    if (isHashName(it->path().filename().native())) {
      if (const std::string target = sameDirLinkTarget(it->path()); !target.empty()) {
        linked.insert(target);
        continue;
      }
    }
    entries.push_back(*it);
  }
  for (const auto& entry : entries) {
    (linked.contains(entry.path().filename().native()) ? out.indexed : out.others).push_back(entry.path());
  }
  return out;
}

}  // namespace

RootCertificates trustedRoots(const EnvLookup& env, const std::string& defaultFile, const std::string& defaultDir) {
  const std::string file = env("SSL_CERT_FILE");
  const std::string dirList = env("SSL_CERT_DIR");

  std::vector<RootDir> dirs;
  for (const std::string& dir : !dirList.empty() ? splitDirs(dirList) : std::vector<std::string>{defaultDir}) {
    if (!dir.empty()) dirs.push_back(listDir(dir));
  }

  RootCertificates roots;
  Collector found(roots.certs_);
  // The indexed certificates first, so that a bundle repeating them (as the
  // system's bundle repeats its directory) parses only what is new.
  for (const RootDir& dir : dirs) {
    if (dir.indexed.empty()) continue;
    roots.indexedDirs_.push_back(dir.path);
    for (const auto& path : dir.indexed) {
      if (auto data = readFile(path.string())) found.skip(*data);
    }
  }
  const std::string& fileToRead = file.empty() ? defaultFile : file;
  if (!fileToRead.empty()) {
    if (auto data = readFile(fileToRead)) found.add(*data);
  }
  for (const RootDir& dir : dirs) {
    for (const auto& path : dir.others) {
      if (auto data = readFile(path.string())) found.add(*data);
    }
  }
  return roots;
}

}  // namespace tve::http
