#include "presentation/sharing/dialog_share_picker.h"

#include <QFileDialog>

namespace velmora {

QCoro::Task<std::optional<QString>> DialogSharePicker::pickFolder(QString title) {
  QString path = QFileDialog::getExistingDirectory(nullptr, title);
  if (path.isEmpty()) co_return std::nullopt;
  co_return path;
}

QCoro::Task<std::optional<QString>> DialogSharePicker::pickFile(QString title) {
  QString path = QFileDialog::getOpenFileName(nullptr, title);
  if (path.isEmpty()) co_return std::nullopt;
  co_return path;
}

QCoro::Task<std::optional<QString>> DialogSharePicker::pickSaveFile(QString title, QString suggestedName) {
  QString path = QFileDialog::getSaveFileName(nullptr, title, suggestedName);
  if (path.isEmpty()) co_return std::nullopt;
  co_return path;
}

}  // namespace velmora
