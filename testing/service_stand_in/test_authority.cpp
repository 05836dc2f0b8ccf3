#include "service_stand_in/test_authority.h"

#include "common/test_ca.h"

namespace velmora::stand_in {

TestAuthority TestAuthority::generate() {
  const auto ca = testing_support::TestCa::generate();
  TestAuthority authority;
  authority.caCertificatePem = QByteArray::fromStdString(ca.caCertificatePem);
  authority.serverCertificatePem = QByteArray::fromStdString(ca.serverCertificatePem);
  authority.serverKeyPem = QByteArray::fromStdString(ca.serverKeyPem);
  return authority;
}

}  // namespace velmora::stand_in
