// The screens' view of the desktop settings over a source the test plays: the defaults until
// the answers come, then each change once.
#include "presentation/appearance/desktop_settings.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

namespace velmora::desktop_settings_view {
namespace {

using platform::DesktopSettingsSource;
using platform::DesktopSettingsValues;

class PlayedSource : public DesktopSettingsSource {
 public:
  explicit PlayedSource(Events* events, bool* gone) : events_(events), gone_(gone) {}
  ~PlayedSource() override { *gone_ = true; }
  void start(Events events) override { *events_ = std::move(events); }
  DesktopSettingsValues values() const override { return {}; }

 private:
  Events* events_;
  bool* gone_;
};

TEST(DesktopSettingsTest, DefaultsUntilTheAnswersThenEachChangeOnce) {
  DesktopSettingsSource::Events events;
  bool gone = false;
  auto settings = std::make_unique<DesktopSettings>(std::make_unique<PlayedSource>(&events, &gone));
  QSignalSpy changed(settings.get(), &DesktopSettings::changed);
  EXPECT_TRUE(settings->animationsEnabled());
  EXPECT_EQ(settings->textScale(), 1.0);
  EXPECT_FALSE(settings->read());

  events.changed({.animationsEnabled = false, .textScale = 1.5});
  events.read();
  EXPECT_FALSE(settings->animationsEnabled());
  EXPECT_EQ(settings->textScale(), 1.5);
  EXPECT_TRUE(settings->read());
  EXPECT_EQ(changed.count(), 2);
  EXPECT_EQ(settings->property("textScale").toDouble(), 1.5);

  events.changed({.animationsEnabled = false, .textScale = 1.5});
  EXPECT_EQ(changed.count(), 2) << "the same values again are no change";
  events.changed({.animationsEnabled = true, .textScale = 1.5});
  EXPECT_EQ(changed.count(), 3);
  EXPECT_TRUE(settings->property("animationsEnabled").toBool());

  settings.reset();
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace velmora::desktop_settings_view
