#pragma once

#include <string>

namespace testing_support {

// A certificate authority made fresh for one run, and a server certificate it signed for
// 127.0.0.1 and localhost, all in PEM. Keys are P-256; everything lives for a week.
struct TestCa {
  std::string caCertificatePem;
  std::string serverCertificatePem;
  std::string serverKeyPem;

  // Throws std::runtime_error when OpenSSL fails.
  static TestCa generate();
};

}  // namespace testing_support
