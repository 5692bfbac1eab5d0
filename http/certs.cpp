#include "http/certs.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

namespace tve::http {
namespace {

std::optional<std::string> readFile(const std::filesystem::path& path) {
  // Regular files only (links followed): a directory or a pipe is no bundle.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return data;
}

bool parsesAsCertificate(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return false;
  X509_free(cert);
  return true;
}

// Appends every CERTIFICATE block of text that parses; other blocks (keys,
// CRLs) and any text around them are left out.
void appendCertificates(std::string& out, std::string_view text) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    const std::size_t end = text.find(kEnd, pos + kBegin.size());
    if (end == std::string_view::npos) return;
    const std::string_view block = text.substr(pos, end + kEnd.size() - pos);
    if (parsesAsCertificate(block)) {
      out.append(block);
      out += '\n';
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

// A symbolic link to a file of the same directory ("5ad8a5d6.0" -> "ca.pem")
// would only read the same certificate twice.
bool isSameDirLink(const std::filesystem::directory_entry& entry) {
  std::error_code ec;
  if (!entry.is_symlink(ec)) return false;
  const auto target = std::filesystem::read_symlink(entry.path(), ec);
  return !ec && target.native().find('/') == std::string::npos;
}

}  // namespace

std::optional<std::string> trustedRootsPem(const EnvLookup& env, const std::string& defaultFile,
                                           const std::string& defaultDir) {
  const std::string file = env("SSL_CERT_FILE");
  const std::string dirList = env("SSL_CERT_DIR");
  if (file.empty() && dirList.empty()) return std::nullopt;

  std::string pem;
  const std::string& fileToRead = file.empty() ? defaultFile : file;
  if (!fileToRead.empty()) {
    if (auto data = readFile(fileToRead)) appendCertificates(pem, *data);
  }
  std::vector<std::string> dirs;
  if (!dirList.empty()) {
    dirs = splitDirs(dirList);
  } else if (!defaultDir.empty()) {
    dirs.push_back(defaultDir);
  }
  for (const std::string& dir : dirs) {
    if (dir.empty()) continue;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (isSameDirLink(*it)) continue;
      if (auto data = readFile(it->path())) appendCertificates(pem, *data);
    }
  }
  return pem;
}

}  // namespace tve::http
