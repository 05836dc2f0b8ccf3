#pragma once

// The service path under which the delete tasks of shared items live.
#include <QString>

namespace velmora::test_support {

inline const QString kTasks = QStringLiteral("/warehouse/computers/delete-tasks/");

}  // namespace velmora::test_support
