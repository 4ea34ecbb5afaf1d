// Device and system facts against the system's own tools and files: uname,
// /proc, /sys; the CPU name tables; the extra context; the process's memory
// and CPU figures from a /proc tree made by the test; load and boot times;
// the 24-hour clock rule.
#include <gtest/gtest.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "telemetry/rurere/core/errors.h"
#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere/core/stacktrace.h"
#include "telemetry/rurere/device/device_info.h"
#include "telemetry/rurere/device/extra_context_provider.h"
#include "telemetry/rurere/device/rurere_locale.h"
#include "telemetry/rurere/device/rurere_sysctl.h"
#include "telemetry/rurere/device/swift_descriptor.h"
#include "telemetry/rurere/device/system_wrapper.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace rurere {
namespace {

std::string commandLine(const std::vector<std::string>& argv) {
  const auto result = pexamo::test::runCommand(argv);
  EXPECT_EQ(result.exitCode, 0) << argv[0] << ": " << result.stderrText;
  std::string text = result.stdoutText;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string firstLine(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

TEST(DeviceInfo, CpuNamesFollowTheSubtypeThenTheTypeTables) {
  struct Case {
    std::optional<std::int32_t> subtype;
    std::optional<std::int32_t> type;
    const char* name;
  };
  const std::vector<Case> cases = {
      {2, 0x100000C, "arm64e"},
      {0, 0x100000C, "arm64"},
      {3, 0x1000007, "x86_64"},
      {8, 0x1000007, "x86_64h"},
      {1, 12, "armv8"},
      {6, 12, "armv6"},
      {9, 12, "armv7"},
      {11, 12, "armv7s"},
      {12, 12, "armv7k"},
      {4, 7, "x86"},
      {10, 0x200000C, "arm64_32"},
      {13, 12, "arm"},
      {0, 18, "unknown CPU type (18) and subtype (0)"},
      {std::nullopt, 18, "unknown CPU type (18)"},
      {5, std::nullopt, "no CPU type for unknown subtype 5"},
      {std::nullopt, std::nullopt, "no CPU type or subtype"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cpu_architecture_name_for(c.subtype, c.type), c.name)
        << c.subtype.value_or(-1) << "/" << c.type.value_or(-1);
  }
}

TEST(DeviceInfo, ArchitectureAndOperatingSystemMatchUname) {
  const std::string machine = commandLine({"uname", "-m"});
  const std::string expected = machine == "aarch64" ? "arm64" : machine;
  EXPECT_EQ(cpu_architecture_name(), expected);
  EXPECT_EQ(os_name(), commandLine({"uname", "-s"}));

  const std::string release = commandLine({"uname", "-r"});
  EXPECT_EQ(os_build_number(), commandLine({"uname", "-v"}));
  // The leading numbers of the release, always three parts.
  const std::string version = os_version_string();
  EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 2) << version;
  const auto firstTwo = version.substr(0, version.rfind('.'));
  EXPECT_EQ(release.rfind(firstTwo, 0), 0u) << version << " vs " << release;
  EXPECT_FALSE(is_simulator());
}

TEST(DeviceInfo, ModelNameComesFromTheFirmwareTables) {
  std::string expected;
  if (std::filesystem::exists("/sys/class/dmi/id/product_name")) {
    expected = firstLine("/sys/class/dmi/id/product_name");
  } else if (std::filesystem::exists("/proc/device-tree/model")) {
    expected = firstLine("/proc/device-tree/model");
    expected = expected.c_str();  // the file ends in a zero byte
  }
  if (expected.empty()) expected = commandLine({"uname", "-m"});
  EXPECT_EQ(device_model_name(), expected);
}

TEST(DeviceInfo, SimulatorIdentifierIsTheEnvironmentVariable) {
  ::unsetenv("SIMULATOR_MODEL_IDENTIFIER");
  EXPECT_EQ(simulator_model_identifier(), std::nullopt);
  ::setenv("SIMULATOR_MODEL_IDENTIFIER", "Model1,2", 1);
  EXPECT_EQ(simulator_model_identifier(), "Model1,2");
  ::unsetenv("SIMULATOR_MODEL_IDENTIFIER");
}

class FixedCrashWrapper final : public RurereCrashWrapper {
 public:
  std::uint64_t freeMemorySize() const override { return 123; }
  std::uint64_t appMemorySize() const override { return 456; }
};

class FixedProcessInfo final : public RurereNSProcessInfoWrapper {
 public:
  unsigned processorCount() const override { return 7; }
};

TEST(ExtraContextProvider, HasDeviceAndAppFiguresFromItsSources) {
  const RurereExtraContextProvider provider(std::make_shared<FixedCrashWrapper>(),
                                            std::make_shared<FixedProcessInfo>());
  const platform::Value context(provider.getExtraContext());
  EXPECT_EQ(context.size(), 2u);
  ASSERT_NE(context.find("device"), nullptr);
  ASSERT_NE(context.find("app"), nullptr);
  EXPECT_EQ(context.find("device")->find("free_memory")->uintValue(), 123u);
  EXPECT_EQ(context.find("device")->find("processor_count")->uintValue(), 7u);
  EXPECT_EQ(context.find("device")->size(), 2u);
  EXPECT_EQ(context.find("app")->find("app_memory")->uintValue(), 456u);
  EXPECT_EQ(context.find("app")->size(), 1u);
}

std::uint64_t meminfoBytes(const std::string& key) {
  std::ifstream file("/proc/meminfo");
  std::string name;
  std::uint64_t kilobytes = 0;
  std::string unit;
  while (file >> name >> kilobytes) {
    std::getline(file, unit);
    if (name == key) return kilobytes * 1024;
  }
  return 0;
}

TEST(ExtraContextProvider, RealFiguresAgreeWithTheSystem) {
  const RurereExtraContextProvider provider;
  const platform::Value context(provider.getExtraContext());
  const auto freeMemory = context.find("device")->find("free_memory")->uintValue().value_or(0);
  EXPECT_GT(freeMemory, 0u);
  EXPECT_LE(freeMemory, meminfoBytes("MemTotal:"));
  EXPECT_EQ(context.find("device")->find("processor_count")->uintValue(),
            static_cast<std::uint64_t>(::sysconf(_SC_NPROCESSORS_CONF)));
  const auto appMemory = context.find("app")->find("app_memory")->uintValue().value_or(0);
  EXPECT_GT(appMemory, 0u);
  // Anonymous memory is part of what is resident or swapped out.
  std::ifstream status("/proc/self/status");
  std::string line;
  std::uint64_t resident = 0;
  std::uint64_t swapped = 0;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) resident = std::stoull(line.substr(6)) * 1024;
    if (line.rfind("VmSwap:", 0) == 0) swapped = std::stoull(line.substr(7)) * 1024;
  }
  EXPECT_LE(appMemory, (resident + swapped) * 2) << "same order as the resident size";
}

// A /proc tree with the files the system wrapper reads.
class FakeProc : public ::testing::Test {
 protected:
  pexamo::test::TempDir dir{"sdkctx-proc"};
};

TEST_F(FakeProc, MemoryFootprintIsAnonymousPlusSwappedMemory) {
  dir.writeFile("self/status",
                "Name:\ttest\nVmRSS:\t  900 kB\nRssAnon:\t  100 kB\nVmSwap:\t 20 kB\n");
  const RurereSystemWrapper wrapper(4, dir.path().string());
  std::optional<platform::Error> error;
  EXPECT_EQ(wrapper.memoryFootprintBytes(&error), 120u * 1024);
  EXPECT_FALSE(error.has_value());

  dir.writeFile("self/status", "Name:\ttest\nVmRSS:\t  900 kB\n");
  EXPECT_EQ(wrapper.memoryFootprintBytes(&error), 900u * 1024) << "older kernels";
}

TEST_F(FakeProc, CpuUsageAddsEachThreadsShareOverItsLifetime) {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  dir.writeFile("uptime", "200.00 150.00\n");
  // Thread 1 started at 100 s and used 25 s: a quarter of a core (250).
  // Thread 2, whose command holds spaces and parentheses, started at 150 s
  // and used 50 s: a whole core (1000).
  auto stat = [&](const std::string& command, long used, long start) {
    std::string fields = "1 (" + command + ") S";
    for (int field = 4; field <= 52; ++field) {
      long value = 0;
      if (field == 14) value = used * ticks;
      if (field == 22) value = start * ticks;
      fields += " " + std::to_string(value);
    }
    return fields + "\n";
  };
  dir.writeFile("self/task/1/stat", stat("worker", 25, 100));
  dir.writeFile("self/task/2/stat", stat("a (b) c", 50, 150));
  const RurereSystemWrapper wrapper(2, dir.path().string());
  std::optional<platform::Error> error;
  const auto usage = wrapper.cpuUsageWithError(&error);
  ASSERT_TRUE(usage.has_value());
  EXPECT_FALSE(error.has_value());
  EXPECT_NEAR(*usage, (250.0 + 1000.0) / 2, 1.0);
}

TEST_F(FakeProc, UnreadableProcReportsKernelErrors) {
  const RurereSystemWrapper wrapper(1, (dir.path() / "missing").string());
  std::optional<platform::Error> error;
  EXPECT_EQ(wrapper.memoryFootprintBytes(&error), 0u);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code(), 109);
  EXPECT_NE(error->description().find("task_info reported an error."), std::string::npos);

  error.reset();
  EXPECT_EQ(wrapper.cpuUsageWithError(&error), std::nullopt);
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->description().find("task_threads reported an error."), std::string::npos);

  error.reset();
  wrapper.cpuEnergyUsageWithError(&error);
  ASSERT_TRUE(error.has_value()) << "no per-process energy counter exists here";
  EXPECT_EQ(error->code(), 109);
}

TEST(SystemWrapper, RealProcessFiguresArePlausible) {
  const RurereSystemWrapper wrapper;
  EXPECT_EQ(wrapper.processorCount(), static_cast<float>(::sysconf(_SC_NPROCESSORS_CONF)));
  std::optional<platform::Error> error;
  EXPECT_GT(wrapper.memoryFootprintBytes(&error), 0u);
  const auto usage = wrapper.cpuUsageWithError(&error);
  EXPECT_FALSE(error.has_value());
  ASSERT_TRUE(usage.has_value());
  EXPECT_GE(*usage, 0.0F);
  EXPECT_LE(*usage, 1000.0F);
}

double secondsSince1970(RurereDate date) {
  return std::chrono::duration<double>(date.time_since_epoch()).count();
}

TEST(Sysctl, LoadTimesComeBeforeNowAndAfterTheProcessStarted) {
  const RurereSysctl sysctl;
  const auto now = std::chrono::system_clock::now();
  EXPECT_LE(sysctl.moduleInitializationTimestamp(), sysctl.runtimeInitTimestamp());
  EXPECT_LE(sysctl.runtimeInitTimestamp(), now);
  EXPECT_GT(sysctl.runtimeInitSystemTimestamp(), 0u);
  EXPECT_LE(sysctl.runtimeInitSystemTimestamp(), absolute_time_ns());
  // The kernel counts the start in clock ticks, so it may round down.
  EXPECT_LE(secondsSince1970(sysctl.processStartTimestamp()),
            secondsSince1970(sysctl.moduleInitializationTimestamp()) + 0.02);
  EXPECT_GT(secondsSince1970(sysctl.moduleInitializationTimestamp()) -
                secondsSince1970(sysctl.processStartTimestamp()),
            -0.02);

  // The boot time agrees with /proc/stat's btime (whole seconds).
  std::ifstream stat("/proc/stat");
  std::string key;
  double btime = 0;
  while (stat >> key) {
    if (key == "btime") {
      stat >> btime;
      break;
    }
  }
  ASSERT_GT(btime, 0);
  EXPECT_NEAR(secondsSince1970(sysctl.systemBootTimestamp()), btime, 1.5);
  EXPECT_LT(sysctl.systemBootTimestamp(), sysctl.processStartTimestamp());
}

TEST(Locale, TwentyFourHourClockWhenTheTimeFormatHasNoAmPm) {
  struct Case {
    const char* format;
    bool is24Hour;
  };
  const std::vector<Case> cases = {
      {"%H:%M:%S", true},     {"%T", true},           {"%OH:%M", true},    {"%k.%M", true},
      {"%r", false},          {"%I:%M:%S %p", false}, {"%l:%M %P", false}, {"%-I:%M", false},
      {"%p %I時%M分", false}, {"100%% %H", true},     {"", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RurereLocale::formatIs24Hour(c.format), c.is24Hour) << c.format;
  }
  EXPECT_TRUE(RurereLocale::timeIs24HourFormat("C"));
  EXPECT_TRUE(RurereLocale::timeIs24HourFormat("no_SUCH.locale"));
}

TEST(SwiftDescriptor, NamesDynamicTypesAndDescribesErrors) {
  const RurereFrame frame;
  const RurereSerializable& asBase = frame;
  EXPECT_EQ(SwiftDescriptor::getObjectClassName(asBase), "rurere::RurereFrame");
  EXPECT_EQ(SwiftDescriptor::getObjectClassName(42), "int");
  const auto error = error_with_description(RurereError::invalidDsn, "The DSN is wrong.");
  EXPECT_EQ(SwiftDescriptor::getSwiftErrorDescription(error), error.description());
  EXPECT_NE(error.description().find("The DSN is wrong."), std::string::npos);
}

}  // namespace

}  // namespace rurere
