#include "zandrel/shared/sync_document.h"

namespace zandrel::storage {}  // namespace zandrel::storage
