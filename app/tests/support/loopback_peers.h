#pragma once

// Peer connections that gather on 127.0.0.1 only, as every peer-to-peer test's peers must.
#include <memory>

#include "transport/p2p/webrtc_peer.h"

namespace test_api {

inline auto loopbackPeers() {
  return [](const velmora::WebRtcPeerConfig& config) {
    return velmora::WebRtcPeerConnection::create(config, velmora::WebRtcPeerOptions{true});
  };
}

}  // namespace test_api
