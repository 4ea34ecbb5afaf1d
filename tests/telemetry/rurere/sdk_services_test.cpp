// Small SDK services the transport and integrations use: the in-app decision
// and the system facts (checked against the uname program).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "telemetry/rurere/integrations/in_app_logic.h"
#include "telemetry/rurere/system/system_info.h"
#include "tests/support/process.h"

namespace rurere {
namespace {

std::string uname(const char* option) {
  const auto result = pexamo::test::runCommand({"uname", option});
  EXPECT_EQ(result.exitCode, 0);
  auto text = result.stdoutText;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(InAppLogicTest, DecidesByTheImageFileNamePrefix) {
  const RurereInAppLogic logic({"Pexamo", "libvarnel"}, {"PexamoTests"});
  struct Case {
    std::optional<std::string> path;
    bool inApp;
  };
  const Case cases[] = {
      {"/usr/bin/pexamo", true},
      {"/opt/app/lib/libVarnelAuth.so.1", true},
      {"pexamo", true},
      {"/opt/pexamo/bin/other", false},  // only the last component counts
      {"/usr/lib/libc.so.6", false},
      {"/opt/app/PexamoTests", true},  // the decision rests on the includes
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.value_or("<none>"));
    EXPECT_EQ(logic.isInApp(c.path), c.inApp);
  }
  EXPECT_FALSE(RurereInAppLogic({}, {}).isInApp("/usr/bin/pexamo"));
}

TEST(SystemInfoTest, MatchesTheKernelsOwnAnswers) {
  EXPECT_EQ(os_name(), uname("-s"));
  // The architecture by the reports' names: aarch64 machines are "arm64".
  const auto machine = uname("-m");
  EXPECT_EQ(cpu_architecture_name(), machine == "aarch64" ? "arm64" : machine);
  EXPECT_EQ(os_build_number(), uname("-v"));
  const auto release = uname("-r");
  const auto version = os_version_string();
  ASSERT_EQ(std::count(version.begin(), version.end(), '.'), 2);
  // "6.1.0" from "6.1.0-18-amd64"; a two-part release gains ".0".
  const auto major = version.substr(0, version.find('.'));
  EXPECT_TRUE(release.starts_with(major + ".")) << release << " vs " << version;
  EXPECT_FALSE(device_model_name().empty());
  EXPECT_FALSE(is_simulator());
  const auto lookup = [](std::string_view name) -> std::optional<std::string> {
    if (name == "SIMULATOR_MODEL_IDENTIFIER") return "Model1,1";
    return std::nullopt;
  };
  EXPECT_EQ(simulator_model_identifier(lookup), "Model1,1");
  EXPECT_EQ(simulator_model_identifier([](std::string_view) { return std::nullopt; }),
            std::nullopt);
}

}  // namespace
}  // namespace rurere
