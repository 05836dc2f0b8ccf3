#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <QPointF>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include "application/pool/shared_pool_export.h"
#include "channels/method_channel.h"
#include "domain/pool/shared_pool_item.h"

namespace velmora {

// The pool page's end of the window host's "com.velmora.desktop/file_drag": where files from the
// file manager may be dropped (regions), the host's drag events as page calls (hover, clear,
// drop), and drags of pool items out of the window (beginExport, then the host's writePromise or
// completeExport). Drops are accepted only while attached. UI thread.
class SharedFileDragBridge {
 public:
  static constexpr const char* kChannel = "com.velmora.desktop/file_drag";

  struct PageCallbacks {
    std::function<QCoro::Task<void>(QStringList paths, QPointF position)> drop;
    std::function<void()> clear;
    std::function<void(QPointF position)> hover;
    std::function<QCoro::Task<void>(SharedPoolItem item)> invalidExport;
    std::function<QCoro::Task<SharedExportResult>(SharedPoolItem item, QString name, QString path)> writeExport;
  };

  // Without a messenger every send is silently ineffective and `begin` answers "unavailable".
  explicit SharedFileDragBridge(channels::BinaryMessenger* messenger);
  ~SharedFileDragBridge();
  SharedFileDragBridge(const SharedFileDragBridge&) = delete;
  SharedFileDragBridge& operator=(const SharedFileDragBridge&) = delete;

  // The page attached last owns the channel; an earlier page's detach then changes nothing at
  // the host.
  void attach(PageCallbacks callbacks);
  void detach();
  bool attached() const { return attached_; }
  // Left, top, right, bottom, accept per region (logical pixels of the view); sent only when it
  // differs from the list sent last.
  void updateDropRegions(std::vector<double> regions);
  // "started", the host's refusal, or "unavailable" without an answer.
  QCoro::Task<QString> begin(SharedPoolItem item, QString name);
  std::size_t pendingExports() const { return exports_.size(); }

 private:
  struct Export {
    SharedPoolItem item;
    QString name;
  };

  // The host's calls; what the bridge does not take is answered false ("cancelled" for a write).
  QCoro::Task<channels::EncodableValue> handle(channels::MethodCall call);
  // Without waiting; a host error or a missing host handler changes nothing.
  void send(const char* method, channels::EncodableValue arguments);
  // Whether this bridge attached last on its messenger: only that one talks to the host.
  bool owner() const;
  static std::map<channels::BinaryMessenger*, SharedFileDragBridge*>& owners();

  channels::BinaryMessenger* messenger_;
  std::unique_ptr<channels::MethodChannel> channel_;
  PageCallbacks callbacks_;
  bool attached_ = false;
  std::vector<double> regions_;
  std::map<std::int64_t, Export> exports_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
