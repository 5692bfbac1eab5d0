#pragma once
#include <memory>
#include <string>
#include <vector>

#include "http/proxy.h"

typedef struct x509_st X509;
typedef struct x509_store_st X509_STORE;

namespace tve::http {

// A set of trusted root certificates: some parsed once, the rest looked up by
// subject in hash-named directories when a chain needs them.
class RootCertificates {
 public:
  // Adds the parsed certificates to a TLS store (the store takes its own
  // references) and a lookup of the indexed directories. That lookup opens
  // only regular files and never blocks on opening one (a pipe behind a
  // hash-named link is passed over).
  void addTo(X509_STORE* store) const;

  struct Free {
    void operator()(X509* cert) const;
  };

 private:
  friend RootCertificates trustedRoots(const EnvLookup&, const std::string&, const std::string&);
  std::vector<std::unique_ptr<X509, Free>> certs_;
  std::vector<std::string> indexedDirs_;
};

// The trusted roots. SSL_CERT_FILE replaces only the default file,
// SSL_CERT_DIR (a ":"-separated list) only the default directory; an empty
// variable counts as unset. Every regular file of each directory counts, not
// only hash-named ones; unreadable files and directories and anything that is
// not a regular file (a pipe, a device) are skipped. Only the certificates
// that parse are kept, so one bad file cannot spoil the rest; a certificate
// met twice (a bundle and its own file) is parsed once. A file that a
// hash-named link ("5ad8a5d6.0") points at is left to the directory lookup,
// which finds it by its subject when a chain needs it: a system directory of
// some hundred roots then costs no parsing up front.
RootCertificates trustedRoots(const EnvLookup& env, const std::string& defaultFile, const std::string& defaultDir);

}  // namespace tve::http
