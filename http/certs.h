#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/proxy.h"

typedef struct x509_st X509;
typedef struct x509_store_st X509_STORE;

namespace tve::http {

// A set of trusted root certificates, parsed once.
class RootCertificates {
 public:
  // Adds every certificate to a TLS store (the store takes its own references).
  void addTo(X509_STORE* store) const;
  std::size_t size() const { return certs_.size(); }
  // The certificates parsed up front, in PEM, in the order they were found.
  std::string pem() const;
  // The directories whose hash-named links are looked up when a chain needs
  // an issuer.
  const std::vector<std::string>& indexedDirs() const { return indexedDirs_; }

 struct Free {
    void operator()(X509* cert) const;
  };

 private:
  friend std::optional<RootCertificates> trustedRoots(const EnvLookup&, const std::string&, const std::string&);
  std::vector<std::unique_ptr<X509, Free>> certs_;
  std::vector<std::string> indexedDirs_;
};

// The trusted roots when SSL_CERT_FILE or SSL_CERT_DIR is set (nullopt when
// neither is: the library's own defaults then apply). SSL_CERT_FILE replaces
// only the default file, SSL_CERT_DIR (a ":"-separated list) only the default
// directory. Every file of each directory counts, not only hash-named ones;
// unreadable files and directories are skipped. Only the certificates that
// parse are kept, so one bad file cannot spoil the rest; a certificate met
// twice (a bundle and its own file) is parsed once. A file that a hash-named
// link ("5ad8a5d6.0") points at is left to the directory index, which finds
// it by its subject when a chain needs it: a system directory of some
// hundred roots then costs no parsing up front.
std::optional<RootCertificates> trustedRoots(const EnvLookup& env, const std::string& defaultFile,
                                             const std::string& defaultDir);

}  // namespace tve::http
