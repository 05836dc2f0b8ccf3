#pragma once

namespace velmora {

// What a transfer does when its target name is taken.
enum class RemoteTransferConflictPolicy { rename, overwrite, ask };

}  // namespace velmora
