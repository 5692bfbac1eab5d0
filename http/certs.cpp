#include "http/certs.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/io.h"

namespace tve::http {
namespace {

std::optional<std::string> readFile(const std::filesystem::path& path) {
  // Regular files only (links followed): a directory or a pipe is no bundle,
  // and opening without blocking keeps a pipe from holding the program.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::optional<std::string> text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (auto data = readToEnd(fd, path.string(), static_cast<std::size_t>(st.st_size))) text = std::move(*data);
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

}  // namespace

void RootCertificates::Free::operator()(X509* cert) const { X509_free(cert); }

void RootCertificates::addTo(X509_STORE* store) const {
  // A certificate the store holds already is passed over by it.
  for (const auto& cert : certs_) X509_STORE_add_cert(store, cert.get());
  for (const std::string& dir : indexedDirs_) {
    if (X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir())) {
      X509_LOOKUP_add_dir(lookup, dir.c_str(), X509_FILETYPE_PEM);
    }
  }
}

std::string RootCertificates::pem() const {
  std::string out;
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return out;
  for (const auto& cert : certs_) PEM_write_bio_X509(bio, cert.get());
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  if (n > 0) out.assign(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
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
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    const std::size_t end = text.find(kEnd, pos + kBegin.size());
    if (end == std::string_view::npos) return;
    const std::string_view block = text.substr(pos, end + kEnd.size() - pos);
    if (seen_.emplace(block).second && parse) {
      if (X509* cert = parseCertificate(block)) out_.emplace_back(cert);
    }
    pos = end + kEnd.size();
  }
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

std::optional<RootCertificates> trustedRoots(const EnvLookup& env, const std::string& defaultFile,
                                             const std::string& defaultDir) {
  const std::string file = env("SSL_CERT_FILE");
  const std::string dirList = env("SSL_CERT_DIR");
  if (file.empty() && dirList.empty()) return std::nullopt;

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
      if (auto data = readFile(path)) found.skip(*data);
    }
  }
  const std::string& fileToRead = file.empty() ? defaultFile : file;
  if (!fileToRead.empty()) {
    if (auto data = readFile(fileToRead)) found.add(*data);
  }
  for (const RootDir& dir : dirs) {
    for (const auto& path : dir.others) {
      if (auto data = readFile(path)) found.add(*data);
    }
  }
  return roots;
}

}  // namespace tve::http
