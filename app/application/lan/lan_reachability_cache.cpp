#include "application/lan/lan_reachability_cache.h"

#include <algorithm>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <QStringList>
#include <QUrl>

namespace velmora {

namespace {

int portOf(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return url.port(scheme == "https" ? 443 : scheme == "http" ? 80 : -1);
}

}  // namespace

LanReachabilityCache::LanReachabilityCache(ReadNetwork read, Now now)
    : read_(std::move(read)), now_(now ? std::move(now) : Now([] { return std::chrono::steady_clock::now(); })) {}

QCoro::Task<void> LanReachabilityCache::read(std::shared_ptr<Pending> pending) {
  std::exception_ptr failure;
  try {
    const std::optional<QString> signature = co_await read_();
    if (signature) networkChanged(*signature);
  } catch (...) {
    failure = std::current_exception();
  }
  if (pending_ == pending) pending_.reset();
  if (failure) {
    pending->done.fail(failure);
  } else {
    pending->done.complete();
  }
}

QCoro::Task<int> LanReachabilityCache::refresh() {
  std::shared_ptr<Pending> pending = pending_;
  if (!pending) {
    pending = std::make_shared<Pending>();
    pending_ = pending;
    detach(read(pending));
  }
  co_await pending->done;
  co_return generation_;
}

bool LanReachabilityCache::skip(std::int64_t computer, const QString& baseUrl) {
  const auto it = std::find_if(marks_.begin(), marks_.end(), [&](const Mark& m) { return m.computer == computer; });
  if (it == marks_.end()) return false;
  if (it->url == baseUrl && it->until > now_()) return true;
  marks_.erase(it);
  return false;
}

void LanReachabilityCache::failed(std::int64_t computer, const QString& baseUrl, int generation,
                                  const QString& failedUrl) {
  if (generation != generation_ || baseUrl.isEmpty()) return;
  const QUrl base(baseUrl, QUrl::StrictMode);
  const QUrl tried(failedUrl, QUrl::StrictMode);
  if (!base.isValid() || !tried.isValid() || base.host().isEmpty()) return;
  if (base.scheme().toLower() != tried.scheme().toLower() || base.host().toLower() != tried.host().toLower() ||
      portOf(base) != portOf(tried)) {
    return;
  }
  marks_.erase(std::remove_if(marks_.begin(), marks_.end(), [&](const Mark& m) { return m.computer == computer; }),
               marks_.end());
  marks_.push_back(Mark{computer, now_() + kMarkLifetime, baseUrl});
  if (marks_.size() > kMaxMarks) marks_.erase(marks_.begin());
}

void LanReachabilityCache::accessible(std::int64_t computer, const QString& baseUrl) {
  marks_.erase(std::remove_if(marks_.begin(), marks_.end(),
                              [&](const Mark& m) { return m.computer == computer && m.url == baseUrl; }),
               marks_.end());
}

void LanReachabilityCache::clear() {
  ++generation_;
  marks_.clear();
}

void LanReachabilityCache::networkChanged(const QString& signature) {
  if (signature_ == signature) return;
  signature_ = signature;
  clear();
}

QCoro::Task<std::optional<QString>> LanReachabilityCache::readNetwork() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) co_return std::nullopt;
  QStringList entries;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      const std::uint32_t host = ntohl(address->sin_addr.s_addr);
      if ((host >> 24) == 127 || (host >> 16) == 0xA9FE) continue;  // loopback, 169.254/16
      ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      if (IN6_IS_ADDR_LOOPBACK(&address->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&address->sin6_addr)) continue;
      ::inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    entries << QString::fromUtf8(entry->ifa_name) + ':' + QString::fromLatin1(text);
  }
  ::freeifaddrs(list);
  entries.sort();
  co_return entries.join(',');
}

}  // namespace velmora
