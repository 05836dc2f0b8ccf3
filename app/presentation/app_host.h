#pragma once

#include "channels/binary_messenger.h"

class QQuickView;

namespace velmora {

// What the window host gives the app: its end of the native channels and the view it draws in.
class AppHost {
 public:
  virtual ~AppHost() = default;
  virtual channels::BinaryMessenger& messenger() = 0;
  virtual QQuickView& view() = 0;
};

}  // namespace velmora
