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
// variable counts as unset. Every regular file of each directory counts,
// whatever it or a link to it is called; unreadable files and directories and
// anything that is not a regular file (a pipe, a device) are skipped.
// Certificates come as CERTIFICATE, X509 CERTIFICATE or TRUSTED CERTIFICATE
// blocks, the last with the uses it is trusted or rejected for, which the
// verification honours. Only the certificates that parse are kept, so one bad
// file cannot spoil the rest; a certificate met twice (a bundle and its own
// file) is parsed once. A certificate that the directory lookup finds by its
// subject when a chain needs it (its file is reached under a name of its own
// subject hash, "5ad8a5d6.0") is left to that lookup, and so is its copy in
// the default file: a system directory of some hundred roots then costs no
// parsing up front beyond reading each subject. SSL_CERT_FILE's certificates
// are always parsed.
RootCertificates trustedRoots(const EnvLookup& env, const std::string& defaultFile, const std::string& defaultDir);

}  // namespace tve::http
