#pragma once

// The service stand-in with one account and an API client already bound to its token, for
// tests of the REST calls made while signed in.
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>

#include "data/service/assistant_api.h"
#include "service_stand_in/service_stand_in.h"

namespace test_api {

inline constexpr const char* kToken = "token-a";

// Another computer of the account and a folder it shares, as the peer-to-peer tests script them.
inline constexpr std::int64_t kComputer = 31;
inline constexpr std::int64_t kFolder = 41;

// Starts `standIn` with the account; nothing (and a test failure) when it cannot start.
inline std::unique_ptr<velmora::AssistantApi> signedInApi(velmora::stand_in::ServiceStandIn& standIn) {
  QString error;
  if (!standIn.start(0, &error)) {
    ADD_FAILURE() << "stand-in: " << error.toStdString();
    return nullptr;
  }
  standIn.addAccount({"1", "pw", kToken, nlohmann::ordered_json{{"id", 7}}});
  auto api =
      std::make_unique<velmora::AssistantApi>([] {}, [] { return QString::fromUtf8(kToken); },
                                              velmora::ServiceConfig(standIn.apiBase(), standIn.caCertificates()));
  api->bindSession(kToken);
  return api;
}

}  // namespace test_api
