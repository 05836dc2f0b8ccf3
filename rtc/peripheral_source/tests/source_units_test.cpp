// The lending side's pieces on their own: the ordered queue and its motion sums, the key codes
// sent to the peer, the readers of its environment and requests, and the capsule.

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>

#include "m1/peripheral_source/capsule.h"
#include "m1/peripheral_source/input_queue.h"
#include "m1/peripheral_source/source_keys.h"
#include "m1/peripheral_source/source_texts.h"
#include "run_all_tests.h"

namespace {

using namespace m1::peripheral;

struct Sent {
  int kind = -1;  // -1: a text
  uint32_t seq = 0;
  int a = 0, b = 0;
  size_t size = 0;
  std::string text;
  bool final = false;
};

Sent decode(const QueueEntry& e) {
  Sent s;
  s.size = e.record_size;
  s.text = e.text;
  s.final = e.final;
  if (e.record_size) {
    s.kind = e.record[2];
    s.seq = e.record[4] | (e.record[5] << 8) | (e.record[6] << 16) | (static_cast<uint32_t>(e.record[7]) << 24);
    s.a = static_cast<int16_t>(e.record[8] | (e.record[9] << 8));
    s.b = static_cast<int16_t>(e.record[10] | (e.record[11] << 8));
  }
  return s;
}

// Everything the sender would take at `now` (ns), in order.
std::vector<Sent> take_all(InputQueue& q, int64_t now) {
  std::vector<Sent> out;
  for (;;) {
    auto n = q.next(now);
    if (n.kind != InputQueue::Next::Entry) return out;
    out.push_back(decode(n.entry));
  }
}

TEST(InputQueue, LargeSumLeavesIn16BitStepsEachNumbered) {
  InputQueue q;
  q.accumulate_motion(100000, 0, 5);
  const auto sent = take_all(q, 10);
  ASSERT_EQ(sent.size(), 4u);
  const int expected[] = {32767, 32767, 32767, 1699};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(sent[i].kind, 12);
    EXPECT_EQ(sent[i].size, 12u);
    EXPECT_EQ(sent[i].a, expected[i]);
    EXPECT_EQ(sent[i].seq, i + 1);
  }
}

TEST(InputQueue, AClickFlushesTheMotionBeforeItAndTextsTakeNoNumber) {
  InputQueue q;
  q.accumulate_motion(3, -4, 1);
  q.accumulate_motion(2, 1, 2);
  ASSERT_TRUE(q.queue_event(2, 0, 0));
  ASSERT_TRUE(q.queue_text("peripheral\tstate\t1\t1\t0", false));
  ASSERT_TRUE(q.queue_event(3, 0, 0));
  const auto sent = take_all(q, 3);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].kind, 12);
  EXPECT_EQ(sent[0].a, 5);
  EXPECT_EQ(sent[0].b, -3);
  EXPECT_EQ(sent[1].kind, 2);
  EXPECT_EQ(sent[2].kind, -1);
  EXPECT_EQ(sent[3].kind, 3);
  EXPECT_EQ((std::vector<uint32_t>{sent[0].seq, sent[1].seq, sent[3].seq}), (std::vector<uint32_t>{1, 2, 3}));
}

TEST(InputQueue, MotionIsPacedToOneSumEvery4Ms) {
  InputQueue q;
  q.accumulate_motion(1, 0, 1'000);
  EXPECT_EQ(take_all(q, 1'000).size(), 1u);
  q.accumulate_motion(1, 0, 2'000);
  auto n = q.next(2'000'000);
  EXPECT_EQ(n.kind, InputQueue::Next::WaitUntil);
  EXPECT_EQ(n.until_ns, 1'000 + InputQueue::kMovePeriodNs);
  EXPECT_EQ(take_all(q, 1'000 + InputQueue::kMovePeriodNs).size(), 1u);
  EXPECT_EQ(q.next(10'000'000).kind, InputQueue::Next::WaitEvent);
}

TEST(InputQueue, FullQueueRefusesThenTheFinalEntryReplacesEverything) {
  InputQueue q;
  for (size_t i = 0; i < InputQueue::kLimit; ++i) ASSERT_TRUE(q.queue_event(7, 0x41, 0x1E));
  EXPECT_FALSE(q.queue_event(8, 0x41, 0x1E));
  EXPECT_FALSE(q.queue_text("peripheral\tstate\t0\t0\t0", false));
  q.accumulate_motion(9, 9, 1);
  EXPECT_TRUE(q.queue_text("peripheral\treclaim", true));
  const auto sent = take_all(q, 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, 11);
  EXPECT_EQ(sent[0].size, 20u);
  EXPECT_EQ(sent[0].text, "peripheral\treclaim");
  EXPECT_TRUE(sent[0].final);
  EXPECT_FALSE(q.motion_pending());
}

TEST(SourceKeys, KeycodesBecomeTheVirtualKeysTheHostTablesMapBack) {
  struct Row {
    uint32_t keycode;
    uint16_t vk, scan;
  };
  const Row rows[] = {{38, 0x41, 0x1E}, {111, 0x26, 0x48}, {133, 0x5B, 0x5B}, {50, 0xA0, 0x2A},  {62, 0xA1, 0x36},
                      {37, 0xA2, 0x1D}, {105, 0xA3, 0x1D}, {64, 0xA4, 0x38},  {108, 0xA5, 0x38}, {9, 0x1B, 0x01},
                      {36, 0x0D, 0x1C}, {104, 0x0D, 0x1C}, {127, 0x13, 0x1D}, {90, 0x60, 0x52},  {118, 0x2D, 0x52}};
  for (const Row& r : rows) {
    const auto key = source_key(r.keycode);
    ASSERT_TRUE(key) << r.keycode;
    EXPECT_EQ(key->vk, r.vk) << r.keycode;
    EXPECT_EQ(key->scan, r.scan) << r.keycode;
  }
  EXPECT_FALSE(source_key(0));
  EXPECT_FALSE(source_key(300));
  EXPECT_EQ(modifier_bit(0xA2) | modifier_bit(0xA5), 1 | 8);
}

TEST(SourceTexts, EnvironmentAndPeerRequests) {
  EXPECT_EQ(peer_name_from(std::string(159, 'x').c_str()).size(), 159);
  EXPECT_EQ(peer_name_from(std::string(160, 'x').c_str()), QStringLiteral("对端设备"));
  EXPECT_EQ(peer_name_from(""), QStringLiteral("对端设备"));
  EXPECT_EQ(peer_name_from(nullptr), QStringLiteral("对端设备"));
  EXPECT_TRUE(diagnostics_from("1"));
  for (const char* off : {"1 ", "11", "", "0"}) EXPECT_FALSE(diagnostics_from(off)) << off;

  struct Row {
    const char* text;
    bool read, keyboard, mouse;
  };
  const Row rows[] = {
      {"peripheral\tset\t1\t1\t0", true, true, true}, {"peripheral\tset\t1\t0", true, true, false},
      {"peripheral\tset\t0\t2", true, false, true},   {"peripheral\tset\t1", false, false, false},
      {"peripheral\tset\ta\tb", false, false, false}, {"peripheral\tset\t", false, false, false},
      {"peripheral\tsetx1\t1", false, false, false},  {"peripheral\tstate\t1\t1\t0", false, false, false},
      {"peripheral\treclaim", true, false, false},    {"peripheral\treclaim\t", false, false, false}};
  for (const Row& r : rows) {
    const auto request = parse_peer_text(r.text);
    EXPECT_EQ(request.has_value(), r.read) << r.text;
    if (!request || request->kind == PeerRequest::Reclaim) continue;
    EXPECT_EQ(request->keyboard, r.keyboard) << r.text;
    EXPECT_EQ(request->mouse, r.mouse) << r.text;
  }
}

TEST(Capsule, CaptionCutsTheNameAt14UnitsNeverInsideAPair) {
  const QString tail = QStringLiteral("」调用键盘 · Ctrl+Alt+Esc 收回");
  EXPECT_EQ(capsule_caption(QStringLiteral("Desk"), true, false), QStringLiteral("「Desk") + tail);
  EXPECT_EQ(capsule_caption(QStringLiteral("0123456789abcdefgh"), true, false),
            QStringLiteral("「0123456789abcd") + tail);
  // An emoji at units 14-15: the pair is left out whole.
  const QString emoji = QStringLiteral("0123456789abc") + QString::fromUcs4(U"😀") + QStringLiteral("z");
  EXPECT_EQ(capsule_caption(emoji, true, false), QStringLiteral("「0123456789abc") + tail);
  EXPECT_TRUE(capsule_caption(QStringLiteral("x"), true, true).contains(QStringLiteral("调用键鼠")));
  EXPECT_TRUE(capsule_caption(QStringLiteral("x"), false, true).contains(QStringLiteral("调用鼠标")));
}

void mouse(Capsule& c, QEvent::Type type, QPoint local) {
  QMouseEvent e(type, QPointF(local), QPointF(c.mapToGlobal(local)), Qt::LeftButton,
                type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&c, &e);
}

TEST(Capsule, ClickThroughWhileTheMouseIsLentElseClickOrDrag) {
  int reclaims = 0;
  Capsule capsule(QStringLiteral("Desk"), [&] { ++reclaims; });
  capsule.show_modes(false, true);
  EXPECT_TRUE(capsule.flags() & Qt::WindowTransparentForInput);
  EXPECT_TRUE(capsule.flags() & Qt::WindowDoesNotAcceptFocus);
  mouse(capsule, QEvent::MouseMove, {capsule.width() - 10, 5});
  EXPECT_TRUE(capsule.button_rect().isNull());

  capsule.show_modes(true, false);
  EXPECT_FALSE(capsule.flags() & Qt::WindowTransparentForInput);
  const QPoint button(capsule.width() - 20, capsule.height() / 2);
  mouse(capsule, QEvent::MouseMove, button);
  ASSERT_FALSE(capsule.button_rect().isNull());
  // A press and release 6 px apart is still a click.
  mouse(capsule, QEvent::MouseButtonPress, button);
  mouse(capsule, QEvent::MouseMove, button + QPoint(3, 3));
  mouse(capsule, QEvent::MouseButtonRelease, button + QPoint(3, 3));
  EXPECT_EQ(reclaims, 1);
  EXPECT_EQ(capsule.corner(), 0);
  // Further is a drag: to the top-left corner, no click.
  const QRect area = capsule.screen()->availableGeometry();
  mouse(capsule, QEvent::MouseButtonPress, button);
  const QPoint far = capsule.mapFromGlobal(area.topLeft() + QPoint(5, 5));
  mouse(capsule, QEvent::MouseMove, far);
  mouse(capsule, QEvent::MouseButtonRelease, far);
  EXPECT_EQ(reclaims, 1);
  EXPECT_EQ(capsule.corner(), 3);
  EXPECT_EQ(capsule.position(), area.topLeft() + QPoint(14, 14));
}

}  // namespace

int main(int argc, char** argv) {
  // Listing the tests at build time runs this too: no display is needed.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return testing_support::runAllTests();
}
