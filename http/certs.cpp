#include "http/certs.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/ascii.h"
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

// One certificate block of a PEM text, from its BEGIN line to its END line.
// The trusted form (what `openssl x509 -trustout` writes) carries, after the
// certificate, the uses it is trusted or rejected for; the verification
// honours them.
struct CertificateBlock {
  std::string_view text;
  bool trusted;
};

// As OpenSSL's trust loaders read the labels: the plain and the old one as
// the certificate alone, the trusted one with its settings.
X509* parseCertificate(const CertificateBlock& block) {
  BIO* bio = BIO_new_mem_buf(block.text.data(), static_cast<int>(block.text.size()));
  if (bio == nullptr) return nullptr;
  X509* cert = block.trusted ? PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr)
                             : PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

// Calls f for every certificate of a PEM text that parses.
template <class F>
void forEachCertificate(std::string_view text, F f);

// The name under which the lookup below opens the n-th file of a subject hash.
std::string indexPath(const std::string& dir, unsigned long hash, int n) {
  char file[32];
  std::snprintf(file, sizeof file, "/%08lx.%d", hash, n);
  return dir + file;
}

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
  for (const std::string& dir : dirs->dirs) {
    for (int n = 0;; ++n) {
      const std::string path = indexPath(dir, hash, n);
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

// Each certificate block of a PEM text (CERTIFICATE, X509 CERTIFICATE,
// TRUSTED CERTIFICATE); other blocks (keys, CRLs) and any text around them
// are left out.
template <class F>
void forEachCertificateBlock(std::string_view text, F f) {
  struct Label {
    std::string_view begin, end;
    bool trusted;
  };
  static constexpr Label kLabels[] = {
      {"-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----", false},
      {"-----BEGIN X509 CERTIFICATE-----", "-----END X509 CERTIFICATE-----", false},
      {"-----BEGIN TRUSTED CERTIFICATE-----", "-----END TRUSTED CERTIFICATE-----", true},
  };
  static constexpr std::string_view kBegin = "-----BEGIN ";
  std::size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    const std::string_view rest = text.substr(pos);
    const Label* label = std::find_if(std::begin(kLabels), std::end(kLabels),
                                      [&](const Label& l) { return rest.starts_with(l.begin); });
    if (label == std::end(kLabels)) {
      pos += kBegin.size();
      continue;
    }
    const std::size_t end = text.find(label->end, pos + label->begin.size());
    if (end == std::string_view::npos) return;
    f(CertificateBlock{text.substr(pos, end + label->end.size() - pos), label->trusted});
    pos = end + label->end.size();
  }
}

template <class F>
void forEachCertificate(std::string_view text, F f) {
  forEachCertificateBlock(text, [&](const CertificateBlock& block) {
    if (X509* cert = parseCertificate(block)) f(cert);
  });
}

// The subject hash of a certificate in DER (Certificate ::= SEQUENCE {
// SEQUENCE { [0] version OPTIONAL, serialNumber, signature, issuer,
// validity, subject, ... }, ... }), from its subject alone.
std::optional<unsigned long> subjectHashOfDer(const unsigned char* p, long size) {
  long length = 0;
  int tag = 0, cls = 0;
  // Reads one header; at then points at the element's content.
  const auto header = [&](const unsigned char*& at, const unsigned char* limit) {
    const int flags = ASN1_get_object(&at, &length, &tag, &cls, limit - at);
    return (flags & 0x80) == 0 && (flags & 0x01) == 0;  // well formed, definite length (DER)
  };
  const unsigned char* const end = p + size;
  if (!header(p, end) || cls != V_ASN1_UNIVERSAL || tag != V_ASN1_SEQUENCE) return std::nullopt;
  if (!header(p, end) || cls != V_ASN1_UNIVERSAL || tag != V_ASN1_SEQUENCE) return std::nullopt;
  const unsigned char* const tbsEnd = p + length;
  const unsigned char* version = p;
  if (!header(version, tbsEnd)) return std::nullopt;
  if (cls == V_ASN1_CONTEXT_SPECIFIC && tag == 0) p = version + length;
  for (int skipped = 0; skipped < 4; ++skipped) {  // serialNumber, signature, issuer, validity
    if (!header(p, tbsEnd)) return std::nullopt;
    p += length;
  }
  X509_NAME* subject = d2i_X509_NAME(nullptr, &p, tbsEnd - p);
  if (subject == nullptr) return std::nullopt;
  int ok = 0;
  const unsigned long hash = X509_NAME_hash_ex(subject, nullptr, nullptr, &ok);
  X509_NAME_free(subject);
  if (ok != 1) return std::nullopt;
  return hash;
}

// The hash that the index names a certificate block by. Only the subject is
// decoded: decoding whole certificates (their keys above all) costs some
// twenty times as much, and a system directory holds over a hundred.
std::optional<unsigned long> subjectHash(std::string_view block) {
  BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
  if (bio == nullptr) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long size = 0;
  const bool read = PEM_read_bio(bio, &name, &header, &der, &size) == 1;
  BIO_free(bio);
  std::optional<unsigned long> hash;
  if (read) hash = subjectHashOfDer(der, size);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  return hash;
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
  // Every certificate block of text that parses, but for the blocks that the
  // index finds (unless evenIfIndexed).
  void add(std::string_view text, bool evenIfIndexed = false);
  // The directory index finds this block when a chain needs it.
  void leaveToIndex(std::string_view block) { indexed_.emplace(block); }

 private:
  std::vector<std::unique_ptr<X509, RootCertificates::Free>>& out_;
  std::unordered_set<std::string> parsed_, indexed_;
};

void Collector::add(std::string_view text, bool evenIfIndexed) {
  forEachCertificateBlock(text, [&](const CertificateBlock& block) {
    std::string key(block.text);
    if (!evenIfIndexed && indexed_.contains(key)) return;
    if (!parsed_.insert(std::move(key)).second) return;
    if (X509* cert = parseCertificate(block)) out_.emplace_back(cert);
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

// A name of the subject-hash index as the lookup writes it ("%08lx.%d":
// eight lower-case hexadecimal digits, ".", a number without leading zeros).
struct HashName {
  unsigned long hash;
  int number;
};

std::optional<HashName> hashName(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') return std::nullopt;
  const std::string_view hex = name.substr(0, 8), number = name.substr(9);
  // The hash in lower-case digits, as OpenSSL names the files.
  if (!std::all_of(hex.begin(), hex.end(), [](char c) { return ascii::isDigit(c) || (c >= 'a' && c <= 'f'); }) ||
      !std::all_of(number.begin(), number.end(), ascii::isDigit) || (number.size() > 1 && number[0] == '0')) {
    return std::nullopt;
  }
  HashName out{};
  std::from_chars(hex.data(), hex.data() + hex.size(), out.hash, 16);
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), out.number);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return out;
}

// Whether the lookup comes to this name: it tries "<hash>.0", ".1", ... and
// stops at the first that does not exist.
bool lookupReaches(const std::string& dir, const HashName& name) {
  for (int n = 0; n < name.number; ++n) {
    struct stat st{};
    if (::stat(indexPath(dir, name.hash, n).c_str(), &st) != 0) return false;
  }
  return true;
}

// One directory of roots. A file that names of the index reach (its own
// name, or hash-named links to it) may be left to the lookup, which the TLS
// library calls when a chain needs a root; whether a certificate of it is
// depends on its subject hash (trustedRoots). Every other file (a bundle, a
// plain name without a link) is parsed up front.
struct RootDir {
  struct Indexed {
    std::filesystem::path path;
    std::vector<unsigned long> hashes;  // of the names that reach it
  };
  std::string path;
  std::vector<Indexed> indexed;
  std::vector<std::filesystem::path> others;
};

RootDir listDir(const std::string& dir) {
  RootDir out{dir, {}, {}};
  std::vector<std::filesystem::path> entries;
  std::unordered_map<std::string, std::vector<unsigned long>> reachedBy;  // file name -> hashes
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (const auto hashed = hashName(name)) {
      const std::string target = sameDirLinkTarget(it->path());
      if (lookupReaches(dir, *hashed)) reachedBy[target.empty() ? name : target].push_back(hashed->hash);
      // A hash-named link to a file of the same directory is only another
      // name of a file read anyway (any other same-file link is read twice,
      // and its certificates are parsed once).
      if (!target.empty()) continue;
    }
    entries.push_back(it->path());
  }
  for (auto& path : entries) {
    const auto reached = reachedBy.find(path.filename().native());
    if (reached == reachedBy.end()) {
      out.others.push_back(std::move(path));
    } else {
      out.indexed.push_back({std::move(path), std::move(reached->second)});
    }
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
  // What the index finds first, so that a bundle repeating it (as the
  // system's bundle repeats its directory) parses only what is new. A
  // certificate counts as found only under a name of its own subject hash: a
  // link named otherwise, or a second certificate of a linked file, would
  // never lead the lookup to it, so it is parsed here like any other file's.
  std::vector<std::string> unreached;
  for (const RootDir& dir : dirs) {
    bool leftToIndex = false;
    for (const auto& indexed : dir.indexed) {
      const auto data = readFile(indexed.path.string());
      if (!data) continue;
      forEachCertificateBlock(*data, [&](const CertificateBlock& block) {
        const auto hash = subjectHash(block.text);
        if (hash && std::find(indexed.hashes.begin(), indexed.hashes.end(), *hash) != indexed.hashes.end()) {
          found.leaveToIndex(block.text);
          leftToIndex = true;
        } else {
          unreached.emplace_back(block.text);
        }
      });
    }
    if (leftToIndex) roots.indexedDirs_.push_back(dir.path);
  }
  // SSL_CERT_FILE's roots are all parsed, whatever a directory holds: the
  // file named is trusted as it is. Only the default file, the system's
  // bundle of its own directory, leaves to the index what the index finds.
  if (!file.empty()) {
    if (auto data = readFile(file)) found.add(*data, true);
  } else if (!defaultFile.empty()) {
    if (auto data = readFile(defaultFile)) found.add(*data);
  }
  for (const std::string& block : unreached) found.add(block);
  for (const RootDir& dir : dirs) {
    for (const auto& path : dir.others) {
      if (auto data = readFile(path.string())) found.add(*data);
    }
  }
  return roots;
}

}  // namespace tve::http
