// The AI subtitles' exports as a host meets them: the library loaded with dlopen, values in the
// binding layer's wire form.

#include "zandrel/ai_subtitles_ffi/surface.h"

#include <cstdint>
#include <gtest/gtest.h>

#include "ai_host.h"
#include "ai_subtitles_ffi_types.h"
#include "zandrel/ffi/wire.h"

zandrel::harness::AiSubtitlesFfiApi& ai_host::api() {
  static zandrel::harness::Library lib(ZANDREL_MEDIACORE_LIBRARY);
  static zandrel::harness::AiSubtitlesFfiApi a(lib);
  return a;
}

namespace {
namespace ai_surface_test {

using namespace ai_host;
using zandrel::ffi::Bytes;
namespace af = zandrel::ai_subtitles_ffi;

TEST(AiErrorValues, WireForms) {
  using E = af::AiBridgeError;
  EXPECT_EQ(zandrel::ffi::encode(E{E::InvalidConfiguration{}}), (Bytes{0, 0, 0, 1}));
  EXPECT_EQ(zandrel::ffi::encode(E{E::Http{404}}), (Bytes{0, 0, 0, 3, 0x01, 0x94}));
  EXPECT_EQ(zandrel::ffi::encode(E{E::Http{503}}), (Bytes{0, 0, 0, 3, 0x01, 0xf7}));
  EXPECT_EQ(zandrel::ffi::encode(E{E::Cancelled{}}), (Bytes{0, 0, 0, 5}));
  EXPECT_EQ(zandrel::ffi::encode(af::AiRange{-1, 0x0102}),
            (Bytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0x01, 0x02}));
}

// Each engine kind reaches the host as the variant of its name, the status with Http only.
TEST(AiErrorValues, EveryEngineKindCrossesAsItsOwnVariant) {
  using Kind = zandrel::AiBridgeError::Kind;
  const struct {
    Kind kind;
    Bytes wire;
  } cases[] = {
      {Kind::InvalidConfiguration, {0, 0, 0, 1}},
      {Kind::InvalidResponse, {0, 0, 0, 2}},
      {Kind::Http, {0, 0, 0, 3, 0x01, 0x98}},
      {Kind::Unavailable, {0, 0, 0, 4}},
      {Kind::Cancelled, {0, 0, 0, 5}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zandrel::ffi::encode(af::bridge_error(zandrel::AiBridgeError{c.kind, 408})), c.wire)
        << static_cast<int>(c.kind);
  }
}

TEST(AiSurface, FreeingANullHandleFailsAndChangesNothing) {
  for (auto free_of :
       {api().hostbind_ai_subtitles_ffi_fn_free_aicancellation, api().hostbind_ai_subtitles_ffi_fn_free_aitranslation,
        api().hostbind_ai_subtitles_ffi_fn_free_aihttprequest}) {
    Status st;
    free_of(0, &st);
    ASSERT_EQ(st.st.code, 2);
    EXPECT_EQ(st.message(), "assertion failed: !ptr.is_null()");
  }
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
