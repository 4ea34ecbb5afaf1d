// The launch-profiling configuration file and its property-list codec.
#include "telemetry/rurere/store/launch_profile_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/system/directories.h"
#include "tests/support/temp_dir.h"
#include "tests/telemetry/rurere_crash/crash_child.h"

namespace rurere {
namespace {

TEST(LaunchProfileConfigTest, PropertyListsRoundTripTheirValues) {
  const platform::ValueDictionary config{
      {"traces", true},
      {"profilesSampleRate", 0.25},
      {"count", std::int64_t{-12}},
      {"name", "a <b> & c"},
      {"list", platform::Value::array({1, "two", false})},
      {"nested",
       platform::Value::dictionary({{"inner", 3.5}, {"empty", platform::Value::array()}})},
  };
  const auto xml = property_list_xml(config);
  EXPECT_NE(xml.find("<key>name</key><string>a &lt;b&gt; &amp; c</string>"), std::string::npos);
  const auto back = dictionary_from_property_list_xml(xml);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, config);

  // Values without a property-list form are left out with their key.
  const platform::ValueDictionary withNull{{"gone", nullptr}, {"kept", 1}};
  EXPECT_EQ(dictionary_from_property_list_xml(property_list_xml(withNull)),
            (platform::ValueDictionary{{"kept", 1}}));
}

TEST(LaunchProfileConfigTest, MalformedPropertyListsGiveNothing) {
  std::string deep = "<plist>";
  for (int i = 0; i < 100; ++i) deep += "<array>";
  for (int i = 0; i < 100; ++i) deep += "</array>";
  deep += "</plist>";
  const std::vector<std::string> cases = {
      "",
      "not xml",
      "<plist><array></array></plist>",
      "<plist><dict><key>a</key></dict></plist>",
      "<plist><dict><key>a</key><integer>1x</integer></dict></plist>",
      "<plist><dict><key>a</key><real>nan</real></dict></plist>",
      "<plist><dict><key>a</key><string>&bogus;</string></dict></plist>",
      "<plist><dict><string>a</string></dict></plist>",
      "<plist><dict></dict></plist> trailing",
      "<plist><dict><key>a</key><integer>1</integer>",
      deep,
  };
  for (const auto& text : cases) {
    EXPECT_EQ(dictionary_from_property_list_xml(text), std::nullopt) << text;
  }
}

// Exits with the number of the first check that failed, 0 when all held.
[[noreturn]] void writeReadAndRemove() {
  int step = 0;
  const auto check = [&step](bool held) {
    ++step;
    if (!held) std::_Exit(step);
  };
  const auto& url = launch_profile_config_url();
  check(url.has_value());
  check(*url == platform::system::dataDirectory() / "do.vododi" / "profileLaunch");
  launch_profile_config_remove();
  check(!launch_profile_config_exists());
  check(launch_profile_config_read() == std::nullopt);

  const platform::ValueDictionary config{{"traces", true}, {"tracesSampleRate", 0.5}};
  launch_profile_config_write(config);
  check(launch_profile_config_exists());
  check(launch_profile_config_read() == config);
  check((std::filesystem::status(*url).permissions() & std::filesystem::perms::all) ==
        (std::filesystem::perms::owner_read | std::filesystem::perms::owner_write));

  pexamo::test::writeFile(*url, "garbage");
  check(launch_profile_config_read() == std::nullopt);
  launch_profile_config_remove();
  check(!launch_profile_config_exists());
  std::_Exit(0);
}

// The path is fixed when the SDK loads, so the check runs in a new process of
// this binary whose data directory is private to it.
TEST(LaunchProfileConfigTest, TheFileIsWrittenReadAndRemovedUnderTheDataDirectory) {
  SharedCrashDirectory home("RURERE_LAUNCH_CONFIG_TEST_DIR");
  const ScopedTestEnvironment data("XDG_DATA_HOME", home.path().c_str());
  EXPECT_EXIT(writeReadAndRemove(), ::testing::ExitedWithCode(0), "");
  // Not the test environment's directory: nothing was left there.
  EXPECT_FALSE(launch_profile_config_exists());
}

}  // namespace
}  // namespace rurere
