#pragma once

#include <QByteArray>
#include <QString>

namespace velmora::stand_in {

// A certificate authority made fresh for one run, and a server certificate it signed for
// 127.0.0.1 and localhost. Keys are P-256; everything lives for a week.
struct TestAuthority {
  QByteArray caCertificatePem;
  QByteArray serverCertificatePem;
  QByteArray serverKeyPem;

  // Throws std::runtime_error when OpenSSL fails.
  static TestAuthority generate();
};

}  // namespace velmora::stand_in
