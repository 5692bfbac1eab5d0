#pragma once
#include <functional>
#include <string>

#include "base/error.h"
#include "http/url.h"

namespace tve::http {

// Reads one environment variable; an unset variable reads as "".
using EnvLookup = std::function<std::string(const char* name)>;

// The process environment.
std::string processEnv(const char* name);

// The proxy for one request, decided from the environment: the proxy URL as
// libcurl takes it, or "" to go direct. Fails (with the cause only) when an
// http request would use HTTP_PROXY inside a CGI program.
//
// HTTPS_PROXY / HTTP_PROXY by the URL's scheme, each upper case first (an
// empty value counts as unset); NO_PROXY the same way. "localhost" and
// loopback addresses always go direct. ALL_PROXY is not read.
Result<std::string> proxyFor(const Url& url, const EnvLookup& env);

}  // namespace tve::http
