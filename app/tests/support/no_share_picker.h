#pragma once

// A share picker whose user always cancels, for runtimes built in tests that pick nothing.
#include <optional>

#include <QString>

#include "data/sharing/local_folder_catalog.h"

namespace velmora::test_support {

class NoSharePicker : public SharePicker {
 public:
  QCoro::Task<std::optional<QString>> pickFolder(QString) override {
    ++asked;
    co_return std::nullopt;
  }
  QCoro::Task<std::optional<QString>> pickFile(QString) override {
    ++asked;
    co_return std::nullopt;
  }
  int asked = 0;
};

}  // namespace velmora::test_support
