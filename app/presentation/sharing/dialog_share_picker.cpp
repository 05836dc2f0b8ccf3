#include "presentation/sharing/dialog_share_picker.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QIdentityProxyModel>
#include <QLocale>

namespace velmora {

namespace {

// The type and date columns of Qt's own file dialog in Chinese: Qt 6.4's catalogue has no
// text for the type names, and the model writes dates in the system's locale, not the app's.
class ChineseFileColumns : public QIdentityProxyModel {
 public:
  using QIdentityProxyModel::QIdentityProxyModel;

  QVariant data(const QModelIndex& index, int role) const override {
    auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
    if (role != Qt::DisplayRole || !files || (index.column() != kType && index.column() != kModified)) {
      return QIdentityProxyModel::data(index, role);
    }
    const QFileInfo info = files->fileInfo(mapToSource(index));
    if (index.column() == kModified) return QLocale().toString(info.lastModified(), QLocale::ShortFormat);
    return dialogFileType(info, QIdentityProxyModel::data(index, role).toString());
  }

 private:
  static constexpr int kType = 2;
  static constexpr int kModified = 3;
};

}  // namespace

QString dialogFileType(const QFileInfo& info, const QString& qtType) {
  if (info.isRoot()) return QStringLiteral("驱动器");
  if (info.isDir()) return QStringLiteral("文件夹");
  // A file's type is its MIME description, which comes in the app's language.
  return qtType;
}

QString DialogSharePicker::startFolder() const {
  return !lastFolder_.isEmpty() && QFileInfo(lastFolder_).isDir() ? lastFolder_ : QDir::homePath();
}

std::optional<QString> DialogSharePicker::run(const QString& title, QFileDialog::FileMode mode, bool save,
                                              const QString& suggestedName) {
  QFileDialog dialog(nullptr, title, startFolder());
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setProxyModel(new ChineseFileColumns(&dialog));
  dialog.setFileMode(mode);
  if (mode == QFileDialog::Directory) dialog.setOption(QFileDialog::ShowDirsOnly);
  if (save) {
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    if (!suggestedName.isEmpty()) dialog.selectFile(suggestedName);
  }
  if (opened_) opened_(dialog);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty() || chosen.first().isEmpty()) return std::nullopt;
  const QString& path = chosen.first();
  lastFolder_ = mode == QFileDialog::Directory ? path : QFileInfo(path).absolutePath();
  return path;
}

QCoro::Task<std::optional<QString>> DialogSharePicker::pickFolder(QString title) {
  co_return run(title, QFileDialog::Directory, false, {});
}

QCoro::Task<std::optional<QString>> DialogSharePicker::pickFile(QString title) {
  co_return run(title, QFileDialog::ExistingFile, false, {});
}

QCoro::Task<std::optional<QString>> DialogSharePicker::pickSaveFile(QString title, QString suggestedName) {
  co_return run(title, QFileDialog::AnyFile, true, suggestedName);
}

}  // namespace velmora
