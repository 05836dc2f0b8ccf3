#include "data/service/service_config.h"

#include <QFile>

#include "core/app_log.h"

namespace velmora {

ServiceConfig::ServiceConfig(QUrl apiBase, QList<QSslCertificate> extraAuthorities)
    : apiBase_(std::move(apiBase)), extraAuthorities_(std::move(extraAuthorities)) {
  QString path = apiBase_.path();
  while (path.endsWith('/')) path.chop(1);
  apiBase_.setPath(path);
}

ServiceConfig ServiceConfig::fromEnvironment() {
  QUrl base(qEnvironmentVariable("VELMORA_SERVICE_URL", kDefaultApiBase));
  if (!base.isValid() || base.scheme() != "https") {
    AppLog::write({log_category::kSettings, "VELMORA_SERVICE_URL is not an https URL; using the default", {}});
    base = QUrl(kDefaultApiBase);
  }
  QList<QSslCertificate> extras;
  QString caPath = qEnvironmentVariable("VELMORA_SERVICE_CA");
  if (!caPath.isEmpty()) {
    extras = QSslCertificate::fromPath(caPath, QSsl::Pem);
    if (extras.isEmpty()) {
      AppLog::write({log_category::kSettings, "VELMORA_SERVICE_CA holds no certificate", caPath.toStdString()});
    }
  }
  ServiceConfig config(base, extras);
  config.setReleaseManifestUrl(qEnvironmentVariable("VELMORA_RELEASE_MANIFEST_URL", kDefaultReleaseManifestUrl));
  return config;
}

QUrl ServiceConfig::endpoint(const QString& path) const {
  QUrl url = apiBase_;
  url.setPath(apiBase_.path() + path);
  return url;
}

QUrl ServiceConfig::socketUrl(const QString& path) const {
  QUrl url = endpoint(path);
  url.setScheme(apiBase_.scheme() == "http" ? "ws" : "wss");
  return url;
}

QSslConfiguration ServiceConfig::sslConfiguration() const {
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  if (!extraAuthorities_.isEmpty()) {
    QList<QSslCertificate> authorities = config.caCertificates();
    authorities.append(extraAuthorities_);
    config.setCaCertificates(authorities);
  }
  config.setPeerVerifyMode(QSslSocket::VerifyPeer);
  return config;
}

}  // namespace velmora
