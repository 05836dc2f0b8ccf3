// The AI subtitles' exports as a host meets them: the library loaded with dlopen, values in the
// binding layer's wire form.

#include "zandrel/ai_subtitles_ffi/surface.h"

#include <cstdint>
#include <gtest/gtest.h>

#include "ai_subtitles_ffi_harness.h"
#include "ai_subtitles_ffi_types.h"
#include "zandrel/ffi/wire.h"

namespace {
namespace ai_surface_test {

using zandrel::ffi::Bytes;
namespace af = zandrel::ai_subtitles_ffi;

zandrel::harness::AiSubtitlesFfiApi& api() {
  static zandrel::harness::Library lib(ZANDREL_MEDIACORE_LIBRARY);
  static zandrel::harness::AiSubtitlesFfiApi a(lib);
  return a;
}

TEST(AiErrorValues, WireForms) {
  using E = af::AiBridgeError;
  EXPECT_EQ(zandrel::ffi::encode(E{E::InvalidConfiguration{}}), (Bytes{0, 0, 0, 1}));
  EXPECT_EQ(zandrel::ffi::encode(E{E::Http{503}}), (Bytes{0, 0, 0, 3, 0x01, 0xf7}));
  EXPECT_EQ(zandrel::ffi::encode(E{E::Cancelled{}}), (Bytes{0, 0, 0, 5}));
  EXPECT_EQ(zandrel::ffi::encode(af::AiRange{-1, 0x0102}),
            (Bytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0x01, 0x02}));
}

TEST(AiCancellationObject, EveryReferenceSharesOneTokenAndFreeingCancelsNothing) {
  HostbindCallStatus st{0, {0, 0, nullptr}};
  const uint64_t first = api().hostbind_ai_subtitles_ffi_fn_constructor_aicancellation_new(&st);
  ASSERT_EQ(st.code, 0);
  const uint64_t second = api().hostbind_ai_subtitles_ffi_fn_clone_aicancellation(first, &st);
  EXPECT_EQ(second, first);
  const zandrel::CancelToken held = reinterpret_cast<const af::AiCancellation*>(first)->token();
  api().hostbind_ai_subtitles_ffi_fn_free_aicancellation(first, &st);
  EXPECT_FALSE(held.is_cancelled());
  api().hostbind_ai_subtitles_ffi_fn_method_aicancellation_cancel(second, &st);  // takes over the reference
  EXPECT_EQ(st.code, 0);
  EXPECT_TRUE(held.is_cancelled());
}

}  // namespace ai_surface_test
}  // namespace
