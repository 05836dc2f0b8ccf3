#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <qcoro/qcorotask.h>

#include "application/pool/shared_pool_controller.h"
#include "application/pool/shared_pool_export.h"
#include "domain/pool/shared_pool_item.h"
#include "files/move_disposition.h"

namespace velmora {

// One dialog of the pool page as data: what it says and what it offers. The screen draws any of
// them the same way; tests answer them without a window.
struct SharedPoolDialog {
  enum class Style { text, error, filled };
  struct Line {
    QString text;
    bool warning = false;
  };
  struct Button {
    QString id;
    QString label;
    Style style = Style::text;
  };
  struct Option {
    QString id;
    QString label;
    bool enabled = true;
  };

  QString kind;  // "export", "unshare", "destination", "playback"
  QString title;
  std::vector<Line> lines;
  std::vector<Option> options;
  QString note;                 // under the options
  std::vector<Button> buttons;  // in screen order; a filled one is the default

  // Whether the answer is one this dialog offers (an enabled option or a button).
  bool offers(const QString& id) const;
  // {kind, title, lines [{text, warning}], options [{id, label, enabled}], note,
  //  buttons [{id, label, style}]} for SharedPoolDialog.qml.
  QVariantMap view() const;
};

// The page's place over which its dialogs open. `ask` ends with the chosen button's or option's
// id, or none when the dialog was dismissed (also when the page went away meanwhile).
class SharedPoolDialogHost {
 public:
  virtual ~SharedPoolDialogHost() = default;
  virtual QCoro::Task<std::optional<QString>> ask(SharedPoolDialog dialog) = 0;
};

// The dialogs of an item dragged out of the window, of unsharing, of the copy destination and of
// a playback that could not start.
SharedPoolDialog sharedExportDialog(const SharedPoolItem& item, const QString& folderName, MoveDisposition disposition);
SharedPoolDialog unshareDialog(const QString& shareName);
SharedPoolDialog playbackFailedDialog();
// Another device's image that cannot be shown here: its download and open instead.
SharedPoolDialog imageUnavailableDialog(const QString& name);

// Every folder share of every lane as a copy destination of `item`: "computer  /  name",
// enabled where the folder takes the item.
struct SharedCopyDestination {
  QString label;
  ShareCopyTarget target;
  bool enabled = false;
};
std::vector<SharedCopyDestination> sharedCopyDestinations(const std::vector<SharedPoolGroup>& groups,
                                                          const SharedPoolItem& item);
// The options carry their position in `destinations` as id.
SharedPoolDialog copyDestinationDialog(const std::vector<SharedCopyDestination>& destinations);

// The export dialog's answer as the action chosen; none when it was dismissed or "返回".
QCoro::Task<std::optional<SharedExportAction>> chooseSharedExport(SharedPoolDialogHost& host, SharedPoolItem item,
                                                                  QString folderName, MoveDisposition disposition);
// True only for "取消共享".
QCoro::Task<bool> confirmUnshare(SharedPoolDialogHost& host, QString shareName);

// The page's dialogs, one shown at a time in the order asked. Dismissing the queue (the page
// goes) answers every waiting dialog with none. UI thread.
class SharedPoolDialogQueue : public QObject, public SharedPoolDialogHost {
  Q_OBJECT
  // The dialog shown: its view plus "serial" (above 0); an empty map while none is open.
  Q_PROPERTY(QVariantMap current READ current NOTIFY changed)

 public:
  explicit SharedPoolDialogQueue(QObject* parent = nullptr) : QObject(parent) {}
  ~SharedPoolDialogQueue() override;

  QCoro::Task<std::optional<QString>> ask(SharedPoolDialog dialog) override;

  QVariantMap current() const;
  // The dialog shown, if any.
  const SharedPoolDialog* shown() const;
  std::size_t waiting() const { return queue_.size(); }
  // The screen's answer to the dialog of that serial: an offered id, or "" for a dismissal.
  // Answers to a dialog no longer shown, and ids it does not offer, change nothing.
  Q_INVOKABLE void answer(int serial, const QString& id);
  // Answers the dialog shown (tests, and callers without a serial).
  void answerShown(const QString& id);
  void dismissAll();

 signals:
  void changed();

 private:
  struct Pending;
  void finish(std::optional<QString> id);

  std::deque<std::shared_ptr<Pending>> queue_;
  int serial_ = 0;
};

}  // namespace velmora
