/*
 * Checks that changing the locale notifies observers during the call, when the new identifier can
 * already be read.
 */
#include "platform/foundation/current_locale.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/notification_center.h"

namespace platform {
namespace {

TEST(CurrentLocaleTest, SettingTheLocalePostsOneNotificationAfterTheChange) {
  std::vector<std::string> seen;
  const auto observer = NotificationCenter::defaultCenter()->addObserver(
      kCurrentLocaleDidChangeNotification,
      [&seen](const Notification&) { seen.push_back(currentLocaleIdentifier()); });
  setCurrentLocale("nl_NL");
  setCurrentLocale("nl_NL");  // no change, no notification
  setCurrentLocale("sv_SE");
  setCurrentLocale(std::nullopt);
  // Four calls give three entries because the repeated nl_NL adds none. The last entry is compared
  // with the current identifier, as the result of nullopt is not fixed here.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "nl_NL");
  EXPECT_EQ(seen[1], "sv_SE");
  EXPECT_EQ(seen[2], currentLocaleIdentifier());
}

}  // namespace
}  // namespace platform
