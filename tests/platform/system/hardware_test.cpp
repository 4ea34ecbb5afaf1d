/*
 * Checks the processor, memory, boot time and model queries. Figures that depend on the machine
 * are tested through relations that hold on any host, such as free memory not exceeding physical
 * memory. The model lookup takes its firmware directory and device-tree path as arguments, so its
 * parsing is tested on files written to a temporary directory.
 */
#include "platform/system/hardware.h"

#include <gtest/gtest.h>

#include "test_helpers.h"

namespace platform::system {
namespace {

using testing::TempDir;
using testing::writeFile;

TEST(Hardware, ProcessorsAndMemory) {
  EXPECT_GE(processorCount(), 1u);
  EXPECT_GE(activeProcessorCount(), 1u);
  EXPECT_LE(activeProcessorCount(), processorCount());

  const auto memory = memoryStatus();
  EXPECT_GT(memory.physical, 0u);
  EXPECT_EQ(physicalMemory(), memory.physical);
  EXPECT_LE(memory.free, memory.physical);
  EXPECT_LE(memory.available, memory.physical);
  EXPECT_GT(memory.available, 0u);
}

TEST(Hardware, BootTimeAndUptimeAgree) {
  const auto now = std::chrono::system_clock::now();
  const auto boot = bootTime();
  const auto uptime = systemUptime();
  EXPECT_GT(uptime.count(), 0);
  EXPECT_LT(boot, now);
  // btime has whole seconds and the clocks may be adjusted: a generous margin.
  const auto drift = (now - boot) - uptime;
  // The difference can fall on either side of zero, hence the absolute value.
  EXPECT_LT(std::chrono::abs(drift), std::chrono::minutes(1));
}

TEST(Hardware, ModelFromFirmwareTables) {
  TempDir dir;
  writeFile(dir / "sys_vendor", "LENOVO\n");
  // The padding must be trimmed along with the newline. The description joins vendor and product
  // name and leaves out the version.
  writeFile(dir / "product_name", "  20XW0055GE \n");
  writeFile(dir / "product_version", "ThinkPad X1 Carbon Gen 9\n");
  const auto model = hardwareModel(dir.path(), dir / "no-device-tree");
  EXPECT_EQ(model.vendor, "LENOVO");
  EXPECT_EQ(model.productName, "20XW0055GE");
  EXPECT_EQ(model.productVersion, "ThinkPad X1 Carbon Gen 9");
  EXPECT_EQ(model.description(), "LENOVO 20XW0055GE");
}

TEST(Hardware, ModelIsEmptyWithoutTablesOrFromTheDeviceTree) {
  TempDir dir;
  const auto none = hardwareModel(dir / "missing", dir / "no-device-tree");
  EXPECT_EQ(none.vendor, "");
  EXPECT_EQ(none.productName, "");
  EXPECT_EQ(none.description(), "");

  // The length 31 is the 30 visible characters plus the terminating zero byte, which must not
  // reach the product name.
  writeFile(dir / "model", std::string("Raspberry Pi 4 Model B Rev 1.4\0", 31));
  const auto board = hardwareModel(dir / "missing", dir / "model");
  EXPECT_EQ(board.productName, "Raspberry Pi 4 Model B Rev 1.4");
  EXPECT_EQ(board.description(), "Raspberry Pi 4 Model B Rev 1.4");

  // The machine's own tables may be unreadable (containers): then empty, never an error.
  const auto own = hardwareModel();
  // Compares two truth values, so it holds whether or not this machine's tables can be read.
  EXPECT_EQ(own.description().empty(), own.vendor.empty() && own.productName.empty());
}

}  // namespace
}  // namespace platform::system
