// Test support: a certificate for 127.0.0.1 and localhost that no system trusts, made by the
// openssl tool, with a server context that presents it and a client context that trusts it.
#pragma once

#include <string>

#include <boost/asio/ssl/context.hpp>

#include "support/process.h"

namespace farrowlink::testing {

struct TlsPair {
  TlsPair() {
    made = RunToEnd({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                     "-nodes", "-days", "1", "-subj", "/CN=localhost", "-addext",
                     "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", key, "-out", cert})
               .status == 0;
    if (!made) return;
    server.use_certificate_chain_file(cert);
    server.use_private_key_file(key, boost::asio::ssl::context::pem);
    trusting.load_verify_file(cert);
  }

  TempDir dir;
  std::string cert = dir.path() + "/cert.pem";
  std::string key = dir.path() + "/key.pem";
  bool made = false;  // false when the openssl tool could not make the certificate
  boost::asio::ssl::context server{boost::asio::ssl::context::tls_server};
  boost::asio::ssl::context trusting{boost::asio::ssl::context::tls_client};
};

}  // namespace farrowlink::testing
