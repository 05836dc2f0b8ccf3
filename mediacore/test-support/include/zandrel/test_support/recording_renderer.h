#pragma once
// Overlay slots that record every upload that reached them, with the pixels copied during the
// call as a renderer copies them, and can be told to refuse.

#include <cstdint>
#include <vector>

#include "zandrel/subtitle_ass/subtitle_overlay.h"

namespace zandrel::test_support {

class RecordingRenderer : public subtitles::OverlaySlots {
 public:
  struct Call {
    int32_t slot, canvas_w, canvas_h, count;
    std::vector<subtitles::OverlayRectRecord> records;
    std::vector<std::vector<uint8_t>> pixels;
    float white, max_scale, anchor;
  };
  bool set_subtitle_overlay(int32_t slot, int32_t cw, int32_t ch, const subtitles::OverlayRectRecord* records,
                            int32_t count, float white, float max_scale, float anchor) override {
    Call c{slot, cw, ch, count, {}, {}, white, max_scale, anchor};
    for (int32_t i = 0; i < count; ++i) {
      c.records.push_back(records[i]);
      c.pixels.emplace_back(records[i].rgba, records[i].rgba + records[i].width * records[i].height * 4);
    }
    calls.push_back(std::move(c));
    return accept;
  }
  std::vector<Call> calls;
  bool accept = true;
};

}  // namespace zandrel::test_support
