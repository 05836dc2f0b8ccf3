#pragma once

// A path as Qt text, as the code under test takes paths.
#include <filesystem>

#include <QString>

namespace velmora::test_support {

inline QString q(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

}  // namespace velmora::test_support
