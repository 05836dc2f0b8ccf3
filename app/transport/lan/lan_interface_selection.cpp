#include "transport/lan/lan_interface_selection.h"

#include <algorithm>

#include <QHostAddress>
#include <QNetworkInterface>
#include <QRegularExpression>

#include "core/clock.h"
#include "platform/net_interfaces.h"

namespace velmora {

std::map<QString, LanAdapterFacts> readLinuxAdapters(const QString& sysClassNet) {
  std::map<QString, LanAdapterFacts> facts;
  for (const platform::NetAdapter& found : platform::readNetAdapters(sysClassNet.toStdString())) {
    auto text = [](const std::string& fact) { return QString::fromUtf8(fact).trimmed(); };
    if (text(found.operstate) != "up") continue;
    LanAdapterFacts adapter;
    adapter.name = QString::fromStdString(found.name);
    adapter.kind = found.wireless ? LanInterfaceKind::wifi : LanInterfaceKind::ethernet;
    bool ok = false;
    const int speed = text(found.speed).toInt(&ok);
    adapter.megabits = ok && speed > 0 ? speed : 0;
    const QString index = text(found.ifindex);
    if (!index.isEmpty()) facts[index] = adapter;
    facts[adapter.name] = adapter;
  }
  return facts;
}

std::vector<LanSystemInterface> systemInterfaces() {
  std::vector<LanSystemInterface> out;
  for (const QNetworkInterface& nic : QNetworkInterface::allInterfaces()) {
    LanSystemInterface entry;
    entry.name = nic.name();
    entry.index = nic.index();
    for (const QNetworkAddressEntry& address : nic.addressEntries()) {
      const QHostAddress ip = address.ip();
      if (ip.protocol() != QAbstractSocket::IPv4Protocol || ip.isLoopback() || ip.isLinkLocal()) continue;
      entry.addresses << ip.toString();
    }
    if (!entry.addresses.isEmpty()) out.push_back(entry);
  }
  return out;
}

bool isPrivateLanAddress(const QString& address) {
  QHostAddress ip;
  if (!ip.setAddress(address) || ip.protocol() != QAbstractSocket::IPv4Protocol) return false;
  const quint32 v = ip.toIPv4Address();
  const int a = static_cast<int>(v >> 24);
  const int b = static_cast<int>((v >> 16) & 0xFF);
  return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

bool isVirtualAdapterName(const QString& name) {
  static const QRegularExpression pattern(
      QStringLiteral("docker|veth|utun|tailscale|zerotier|clash|mihomo|vmnet|vboxnet|virtual|vmware|hyper-v|wsl|"
                     "bridge|awdl|llw|anpi|^(?:lo|tun|tap|wg)(?:\\d|[-_ ]|$)"),
      QRegularExpression::CaseInsensitiveOption);
  return pattern.match(name).hasMatch();
}

QString preferredLanAddress(std::vector<LanCandidate> candidates) {
  std::erase_if(candidates, [](const LanCandidate& c) {
    return !isPrivateLanAddress(c.address) || isVirtualAdapterName(c.name.trimmed());
  });
  if (candidates.empty()) return {};
  std::sort(candidates.begin(), candidates.end(), [](const LanCandidate& a, const LanCandidate& b) {
    if (a.kind != b.kind) return static_cast<int>(a.kind) > static_cast<int>(b.kind);
    if (a.megabits != b.megabits) return a.megabits > b.megabits;
    if (a.name != b.name) return a.name < b.name;
    return a.address < b.address;
  });
  return candidates.front().address;
}

LanInterfaceSelector::LanInterfaceSelector(InterfaceSource interfaces, FactsSource facts, Clock* clock)
    : interfaces_(std::move(interfaces)), facts_(std::move(facts)), clock_(clock ? *clock : Clock::instance()) {}

QString LanInterfaceSelector::select() {
  const std::vector<LanSystemInterface> nics = interfaces_();
  const QDateTime now = clock_.now();
  if (!cached_ || readAt_.msecsTo(now) > 30'000) {
    readAt_ = now;
    ++factReads_;
    try {
      cached_ = facts_();
    } catch (...) {
      cached_ = std::map<QString, LanAdapterFacts>();
    }
  }
  const auto& facts = *cached_;
  std::vector<LanCandidate> candidates;
  for (const auto& nic : nics) {
    if (isVirtualAdapterName(nic.name)) continue;
    auto it = facts.find(nic.name);
    if (it == facts.end()) it = facts.find(QString::number(nic.index));
    for (const QString& address : nic.addresses) {
      if (it != facts.end()) {
        candidates.push_back({address, it->second.kind, it->second.megabits, it->second.name});
      } else if (facts.empty()) {
        candidates.push_back({address, LanInterfaceKind::unknown, 0, nic.name});
      }
    }
  }
  return preferredLanAddress(std::move(candidates));
}

}  // namespace velmora
