#pragma once
// A throw-away certificate authority for the demo and the tests: a CA certificate and one server
// certificate, signed by it, for the demo service's host names and addresses. Made fresh at test
// time; nothing here is ever trusted outside a test's own namespaces or loopback.

#include <string>
#include <vector>

#include "base/error.h"

namespace vx::server {

struct DemoCA {
  std::string caCert;      // PEM
  std::string serverCert;  // PEM, signed by the CA
  std::string serverKey;   // PEM, private key of serverCert
};

// Names become DNS subject-alternative names; addresses become IP ones.
Result<DemoCA> makeDemoCA(const std::vector<std::string>& names,
                          const std::vector<std::string>& addresses);

// Writes ca.pem, server.pem and server.key (0600) into `dir`.
Error writeDemoCA(const DemoCA& ca, const std::string& dir);

// The demo service's host names.
const std::vector<std::string>& demoHostNames();

}  // namespace vx::server
