#pragma once

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <QDateTime>
#include <QString>
#include <QStringList>

namespace velmora {

class Clock;

// Later values win when candidates of different kinds compete: wired before wireless.
enum class LanInterfaceKind { unknown, wifi, ethernet };

struct LanAdapterFacts {
  LanInterfaceKind kind = LanInterfaceKind::unknown;
  int megabits = 0;
  QString name;
};

struct LanCandidate {
  QString address;
  LanInterfaceKind kind = LanInterfaceKind::unknown;
  int megabits = 0;
  QString name;
};

// One network interface of the system with its IPv4 addresses (no loopback or link-local).
struct LanSystemInterface {
  QString name;
  int index = 0;
  QStringList addresses;
};

// Physical adapters that are up, read from /sys/class/net/<if>: keyed by interface index (in
// decimal) and by name. Empty when nothing can be read.
std::map<QString, LanAdapterFacts> readLinuxAdapters(const QString& sysClassNet = QStringLiteral("/sys/class/net"));
std::vector<LanSystemInterface> systemInterfaces();

bool isPrivateLanAddress(const QString& address);
bool isVirtualAdapterName(const QString& name);
// The filter and order of candidates; the first address, or empty.
QString preferredLanAddress(std::vector<LanCandidate> candidates);

// Picks the one IPv4 address phones on the same network most likely reach. Adapter facts are
// cached for 30 s; the addresses are read at each call.
class LanInterfaceSelector {
 public:
  using InterfaceSource = std::function<std::vector<LanSystemInterface>()>;
  using FactsSource = std::function<std::map<QString, LanAdapterFacts>()>;

  explicit LanInterfaceSelector(
      InterfaceSource interfaces = systemInterfaces, FactsSource facts = [] { return readLinuxAdapters(); },
      Clock* clock = nullptr);

  QString select();
  int factReads() const { return factReads_; }

 private:
  InterfaceSource interfaces_;
  FactsSource facts_;
  Clock& clock_;
  std::optional<std::map<QString, LanAdapterFacts>> cached_;
  QDateTime readAt_;
  int factReads_ = 0;
};

}  // namespace velmora
