#pragma once
#include <optional>
#include <string>

#include "http/proxy.h"

namespace tve::http {

// The trusted roots as one PEM text when SSL_CERT_FILE or SSL_CERT_DIR is set
// (nullopt when neither is: the library's own defaults then apply).
// SSL_CERT_FILE replaces only the default file, SSL_CERT_DIR (a ":"-separated
// list) only the default directory. Every file of each directory is read, not
// only hash-named ones; unreadable files and directories are skipped. Only
// the certificates that parse are kept, so one bad file cannot spoil the rest.
std::optional<std::string> trustedRootsPem(const EnvLookup& env, const std::string& defaultFile,
                                           const std::string& defaultDir);

}  // namespace tve::http
