// The stored form of a pre-login binding: what reads back, what is dropped.
#include "domain/prelogin/prelogin_binding.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

const std::string kId(64, 'c');

TEST(PreloginBinding, StorageReadsBackAndOnlyThatForm) {
  const PreloginBinding binding(kId, 7);
  EXPECT_EQ(binding.storage(), kId + ":7");
  EXPECT_EQ(PreloginBinding::tryParse(binding.storage()), binding);
  EXPECT_EQ(PreloginBinding::tryParse(kId + ":9223372036854775807")->keyVersion(), 9223372036854775807);
  const std::string refused[] = {
      kId + ":0",
      kId + ":-3",
      kId + ":+3",
      kId + ": 3",
      kId + ":3:4",
      kId + ":",
      kId,
      kId + ":3x",
      kId + ":9223372036854775808",
      std::string(64, 'C') + ":3",
      std::string(63, 'c') + ":3",
      std::string(65, 'c') + ":3",
      std::string(63, 'c') + "g:3",
      "",
  };
  for (const auto& text : refused) EXPECT_FALSE(PreloginBinding::tryParse(text)) << text;
}

}  // namespace
}  // namespace velmora
