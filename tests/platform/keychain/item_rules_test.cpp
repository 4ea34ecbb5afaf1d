#include "platform/keychain/item_rules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>

#include "platform/keychain/constants.h"

namespace platform::keychain::detail {
namespace {

// The keyring reports creation and change times as unsigned seconds; whatever
// it reports, the item reads back, with a time the clock can hold.
TEST(ItemRulesTest, ResultDatesHoldAnyTimeTheKeyringReports) {
  auto item = snapshotFromStored(
      {{std::string(attribute::itemClass), std::string(attribute::genericPasswordClass)}});
  ASSERT_TRUE(item.has_value());
  const auto last = std::chrono::time_point_cast<std::chrono::seconds>(Date::max());
  struct Case {
    std::uint64_t seconds;
    Date expected;
  };
  for (const Case& c : {
           Case{1714979289, Date(std::chrono::seconds(1714979289))},
           Case{33264106684, last},
           Case{std::numeric_limits<std::uint64_t>::max(), last},
       }) {
    item->created = c.seconds;
    item->modified = c.seconds;
    const Attributes result = attributesForResult(*item);
    const auto* created = std::get_if<Date>(&result.at(std::string(kSecAttrCreationDate)));
    const auto* modified = std::get_if<Date>(&result.at(std::string(kSecAttrModificationDate)));
    ASSERT_NE(created, nullptr);
    ASSERT_NE(modified, nullptr);
    EXPECT_EQ(*created, c.expected) << c.seconds;
    EXPECT_EQ(*modified, c.expected) << c.seconds;
  }
}

}  // namespace
}  // namespace platform::keychain::detail
