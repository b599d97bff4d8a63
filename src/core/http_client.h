// A blocking HTTP(S) client over libcurl for the agent's few outside requests
// (the account portal, the update server).
//
// Every request has a limit on the whole exchange (connecting, sending and
// reading the answer) and a limit on the size of the answer's body. TLS
// certificates and host names are always verified; the trusted authorities are
// the system's, or the bundle named by SSL_CERT_FILE when that is set, the
// same rule the relay link follows. Only http and https are spoken.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "core/error.h"

namespace tandro::http {

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  std::chrono::milliseconds limit{20000};  // the whole exchange
  size_t max_body = 1024 * 1024;
  bool follow_redirects = false;  // GET only; at most ten, http and https only
};

struct Answer {
  long status = 0;
  std::string body;       // at most max_body bytes
  bool too_long = false;  // the body went on past max_body; reading stopped there
  bool success() const { return status >= 200 && status < 300; }
};

// Fails only when no answer arrived: name resolution, connection, TLS, the
// time limit, a transfer cut short. The error text is the client's own.
Result<Answer> fetch(const Request& request);

}  // namespace tandro::http
