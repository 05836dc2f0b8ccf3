#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

namespace velmora {

// Where the service lives and which certificate authorities the app trusts for it. The host is
// a configuration value: VELMORA_SERVICE_URL (the API base, "https://host[:port]/api/v1") and
// VELMORA_SERVICE_CA (a PEM file of extra authorities, for a local stand-in). TLS verification
// is never turned off.
class ServiceConfig {
 public:
  static constexpr const char* kDefaultApiBase = "https://api.velmora.example/api/v1";

  ServiceConfig() = default;
  ServiceConfig(QUrl apiBase, QList<QSslCertificate> extraAuthorities);
  // Reads the environment; unset values give the defaults.
  static ServiceConfig fromEnvironment();

  // The API base URL, always ending in "/api/v1" (no trailing slash).
  const QUrl& apiBase() const { return apiBase_; }
  // An endpoint under the API base, e.g. endpoint("/users/profile").
  QUrl endpoint(const QString& path) const;
  // The WebSocket URL of a path under the API base ("wss" for "https").
  QUrl socketUrl(const QString& path) const;
  // The TLS configuration every client of the service uses: system authorities plus extras.
  QSslConfiguration sslConfiguration() const;
  const QList<QSslCertificate>& extraAuthorities() const { return extraAuthorities_; }
  // The release manifest on the maker's release web host (VELMORA_RELEASE_MANIFEST_URL); it is
  // checked like every update address before use.
  static constexpr const char* kDefaultReleaseManifestUrl =
      "https://releases.velmora.example/releases/windows-prod-manifest.json";
  const QString& releaseManifestUrl() const { return releaseManifestUrl_; }
  void setReleaseManifestUrl(QString url) { releaseManifestUrl_ = std::move(url); }

 private:
  QUrl apiBase_{kDefaultApiBase};
  QList<QSslCertificate> extraAuthorities_;
  QString releaseManifestUrl_{kDefaultReleaseManifestUrl};
};

}  // namespace velmora
