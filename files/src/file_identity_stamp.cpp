#include "files/file_identity_stamp.h"

namespace velmora {

std::string FileIdentityStamp::toString() const {
  return "(changed: " + std::to_string(changed) + ", changedFraction: " + std::to_string(changedFraction) +
         ", inode: " + std::to_string(inode) + ", modified: " + std::to_string(modified) +
         ", modifiedFraction: " + std::to_string(modifiedFraction) + ", mtimeMs: " + std::to_string(mtimeMs) +
         ", size: " + std::to_string(size) + ", volume: " + std::to_string(volume) + ")";
}

}  // namespace velmora
