#include "presentation/pool/shared_pool_dialogs.h"

#include <QVariantList>

#include "core/async.h"

namespace velmora {

namespace {

QString styleName(SharedPoolDialog::Style style) {
  switch (style) {
    case SharedPoolDialog::Style::error:
      return QStringLiteral("error");
    case SharedPoolDialog::Style::filled:
      return QStringLiteral("filled");
    case SharedPoolDialog::Style::text:
      break;
  }
  return QStringLiteral("text");
}

const QString kBack = QStringLiteral("back");
const QString kUnshare = QStringLiteral("unshare");
const QString kMove = QStringLiteral("move");
const QString kCopy = QStringLiteral("copy");

}  // namespace

bool SharedPoolDialog::offers(const QString& id) const {
  for (const auto& b : buttons)
    if (b.id == id) return true;
  for (const auto& o : options)
    if (o.id == id) return o.enabled;
  return false;
}

QVariantMap SharedPoolDialog::view() const {
  QVariantList lineList;
  for (const auto& l : lines)
    lineList.push_back(QVariantMap{{QStringLiteral("text"), l.text}, {QStringLiteral("warning"), l.warning}});
  QVariantList optionList;
  for (const auto& o : options)
    optionList.push_back(QVariantMap{
        {QStringLiteral("id"), o.id}, {QStringLiteral("label"), o.label}, {QStringLiteral("enabled"), o.enabled}});
  QVariantList buttonList;
  for (const auto& b : buttons)
    buttonList.push_back(QVariantMap{{QStringLiteral("id"), b.id},
                                     {QStringLiteral("label"), b.label},
                                     {QStringLiteral("style"), styleName(b.style)}});
  return {{QStringLiteral("kind"), kind},      {QStringLiteral("title"), title},
          {QStringLiteral("lines"), lineList}, {QStringLiteral("options"), optionList},
          {QStringLiteral("note"), note},      {QStringLiteral("buttons"), buttonList}};
}

SharedPoolDialog sharedExportDialog(const SharedPoolItem& item, const QString& folderName,
                                    MoveDisposition disposition) {
  const bool unshareable = item.localRoot();
  const bool movable = item.local() || item.device.remoteDeleteEntry;
  const bool permanent = movable && disposition == MoveDisposition::permanent;
  SharedPoolDialog d;
  d.kind = QStringLiteral("export");
  d.title = QStringLiteral("拖出「") + item.name() + QStringLiteral("」");
  d.lines.push_back({QStringLiteral("保存到「") + folderName + QStringLiteral("」")});
  if (!movable) d.lines.push_back({QStringLiteral("来源设备版本较旧，目前只能复制。")});
  if (permanent) d.lines.push_back({QStringLiteral("移动成功后将直接删除原文件，无法恢复。"), true});
  d.buttons.push_back({kBack, QStringLiteral("返回")});
  if (unshareable) d.buttons.push_back({kUnshare, QStringLiteral("取消共享")});
  if (movable) {
    if (permanent)
      d.buttons.push_back({kMove, QStringLiteral("移动并永久删除"), SharedPoolDialog::Style::error});
    else
      d.buttons.push_back({kMove, QStringLiteral("移动")});
  }
  d.buttons.push_back({kCopy, QStringLiteral("复制"), SharedPoolDialog::Style::filled});
  return d;
}

SharedPoolDialog unshareDialog(const QString& shareName) {
  SharedPoolDialog d;
  d.kind = QStringLiteral("unshare");
  d.title = QStringLiteral("取消共享「") + shareName + QStringLiteral("」？");
  d.lines.push_back({QStringLiteral("仅停止共享，不会删除本机原文件。")});
  d.buttons.push_back({kBack, QStringLiteral("返回")});
  d.buttons.push_back({kUnshare, QStringLiteral("取消共享"), SharedPoolDialog::Style::filled});
  return d;
}

SharedPoolDialog playbackFailedDialog() {
  SharedPoolDialog d;
  d.kind = QStringLiteral("playback");
  d.title = QStringLiteral("无法打开系统播放器");
  d.lines.push_back({QStringLiteral("预览连接或系统播放组件不可用。")});
  d.buttons.push_back({QStringLiteral("close"), QStringLiteral("关闭")});
  d.buttons.push_back(
      {QStringLiteral("download"), QStringLiteral("下载并用本地播放器打开"), SharedPoolDialog::Style::filled});
  return d;
}

SharedPoolDialog imageUnavailableDialog(const QString& name) {
  SharedPoolDialog d;
  d.kind = QStringLiteral("image");
  d.title = QStringLiteral("暂不能在此预览「%1」").arg(name);
  d.lines.push_back({QStringLiteral("可以下载到本机，再用本机的看图应用打开。")});
  d.buttons.push_back({QStringLiteral("close"), QStringLiteral("关闭")});
  d.buttons.push_back({QStringLiteral("download"), QStringLiteral("下载并打开"), SharedPoolDialog::Style::filled});
  return d;
}

std::vector<SharedCopyDestination> sharedCopyDestinations(const std::vector<SharedPoolGroup>& groups,
                                                          const SharedPoolItem& item) {
  std::vector<SharedCopyDestination> out;
  for (const auto& group : groups) {
    for (const auto& folder : group.items) {
      auto target = folder.destination();
      if (!target) continue;
      out.push_back({group.device.name + QStringLiteral("  /  ") + folder.name(), *target, target->permits(item)});
    }
  }
  return out;
}

SharedPoolDialog copyDestinationDialog(const std::vector<SharedCopyDestination>& destinations) {
  SharedPoolDialog d;
  d.kind = QStringLiteral("destination");
  d.title = QStringLiteral("复制到共享文件夹");
  bool any = false;
  for (std::size_t i = 0; i < destinations.size(); ++i) {
    d.options.push_back({QString::number(i), destinations[i].label, destinations[i].enabled});
    any = any || destinations[i].enabled;
  }
  if (!any) d.note = QStringLiteral("当前没有其他可写的在线共享文件夹");
  return d;
}

QCoro::Task<std::optional<SharedExportAction>> chooseSharedExport(SharedPoolDialogHost& host, SharedPoolItem item,
                                                                  QString folderName, MoveDisposition disposition) {
  SharedPoolDialog dialog = sharedExportDialog(item, folderName, disposition);
  std::optional<QString> answer = co_await host.ask(std::move(dialog));
  std::optional<SharedExportAction> action;
  if (answer == kCopy)
    action = SharedExportAction::copy;
  else if (answer == kMove)
    action = SharedExportAction::move;
  else if (answer == kUnshare)
    action = SharedExportAction::unshare;
  co_return action;
}

QCoro::Task<bool> confirmUnshare(SharedPoolDialogHost& host, QString shareName) {
  SharedPoolDialog dialog = unshareDialog(shareName);
  std::optional<QString> answer = co_await host.ask(std::move(dialog));
  co_return answer == kUnshare;
}

// --- the queue ---

struct SharedPoolDialogQueue::Pending {
  SharedPoolDialog dialog;
  int serial = 0;
  Completer<> done;
  std::optional<QString> answer;
};

SharedPoolDialogQueue::~SharedPoolDialogQueue() {
  // Nobody is told: the screen reading this queue is going too.
  auto all = std::move(queue_);
  queue_.clear();
  for (auto& pending : all) pending->done.complete();
}

QCoro::Task<std::optional<QString>> SharedPoolDialogQueue::ask(SharedPoolDialog dialog) {
  auto pending = std::make_shared<Pending>();
  pending->dialog = std::move(dialog);
  pending->serial = ++serial_;
  queue_.push_back(pending);
  if (queue_.size() == 1) emit changed();
  // Only the pending record is read after the wait: the queue may be gone by then.
  co_await pending->done;
  std::optional<QString> answer = pending->answer;
  co_return answer;
}

const SharedPoolDialog* SharedPoolDialogQueue::shown() const {
  return queue_.empty() ? nullptr : &queue_.front()->dialog;
}

QVariantMap SharedPoolDialogQueue::current() const {
  if (queue_.empty()) return {};
  QVariantMap view = queue_.front()->dialog.view();
  view.insert(QStringLiteral("serial"), queue_.front()->serial);
  return view;
}

void SharedPoolDialogQueue::answer(int serial, const QString& id) {
  if (queue_.empty() || queue_.front()->serial != serial) return;
  answerShown(id);
}

void SharedPoolDialogQueue::answerShown(const QString& id) {
  if (queue_.empty()) return;
  if (id.isEmpty()) {
    finish(std::nullopt);
  } else if (queue_.front()->dialog.offers(id)) {
    finish(id);
  }
}

void SharedPoolDialogQueue::finish(std::optional<QString> id) {
  auto pending = queue_.front();
  queue_.pop_front();
  pending->answer = std::move(id);
  // The screen moves on before the asker resumes (it may ask again at once).
  emit changed();
  pending->done.complete();
}

void SharedPoolDialogQueue::dismissAll() {
  if (queue_.empty()) return;
  auto all = std::move(queue_);
  queue_.clear();
  emit changed();
  for (auto& pending : all) pending->done.complete();
}

}  // namespace velmora
