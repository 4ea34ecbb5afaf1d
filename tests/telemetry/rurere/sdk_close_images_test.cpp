// Closing the SDK while other threads still read the image list: the
// records they walk or hold (the debug images of an event's threads, the
// SDK's debug-image list, names of stack frames) outlive the close.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/rurere/sdk/private_sdk_only.h"
#include "telemetry/rurere/sdk/sdk.h"
#include "telemetry/rurere_crash/recording/tools/binary_images.h"
#include "tests/support/built_file.h"
#include "tests/support/run_shares.h"
#include "tests/support/temp_dir.h"
#include "tests/telemetry/rurere/transport_test_support.h"

namespace rurere {
namespace {

// Threads that read the image list in a loop until stopped; joined on every
// way out of the test. They hold nothing of the test's.
class ImageReaders {
 public:
  ImageReaders() {
    for (int i = 0; i < 4; ++i) {
      threads_.emplace_back([this, i] {
        while (!stop_.load()) {
          if (i % 2 == 0) {
            RurereSDK::captureMessage("close while capturing");
          } else {
            for (const auto& image : PrivateRurereSDKOnly::getDebugImages()) {
              if (image && image->codeFile) checked_.fetch_add(image->codeFile->empty() ? 0 : 1);
            }
          }
          rounds_.fetch_add(1);
        }
      });
    }
    // Loads and unloads a plugin, so that refreshes unlink and free records
    // while the others read.
    threads_.emplace_back([this] {
      while (!stop_.load()) {
        if (void* plugin = rurerecrash_dlopen(RURERE_SDK_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL)) {
          rurerecrash_dlclose(plugin);
        }
      }
    });
  }
  ~ImageReaders() { stop(); }
  ImageReaders(const ImageReaders&) = delete;
  ImageReaders& operator=(const ImageReaders&) = delete;

  void stop() {
    stop_.store(true);
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  long rounds() const { return rounds_.load(); }
  long checked() const { return checked_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> rounds_{0};
  std::atomic<long> checked_{0};
  std::vector<std::thread> threads_;
};

constexpr int kCloseRounds = 60;
constexpr int kCloseShares = 3;

class SdkCloseImagesRuns : public ::testing::TestWithParam<int> {};

TEST_P(SdkCloseImagesRuns, CloseAndStartWhileThreadsCaptureAndListImages) {
  const pexamo::test::TempDir cache("close-images");
  const testing::ReportingEndpoint endpoint;
  const std::string dsn = endpoint.dsn();
  const std::string cachePath = cache.path().string();
  ImageReaders readers;
  int rounds = 0;
  for ([[maybe_unused]] const int round :
       pexamo::test::runsOfShare(kCloseRounds, kCloseShares, GetParam())) {
    ++rounds;
    RurereSDK::startWithConfigureOptions([&](RurereOptions& options) {
      options.setDsn(dsn);
      options.cacheDirectoryPath = cachePath;
      options.attachStacktrace = true;
      options.setIntegrations({});
      options.shutdownTimeInterval = 0.05;
    });
    ASSERT_TRUE(RurereSDK::isEnabled());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    RurereSDK::close();
  }
  readers.stop();
  // A run in which the readers never ran alongside would show nothing.
  EXPECT_GT(readers.rounds(), rounds);
  EXPECT_GT(readers.checked(), 0);
}

INSTANTIATE_TEST_SUITE_P(Shares, SdkCloseImagesRuns, ::testing::Range(0, kCloseShares));

}  // namespace
}  // namespace rurere
