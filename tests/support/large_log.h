// A large diagnostics log for tests and benchmarks, written out without being
// held in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace pexamo::test {

// One export of a working integration: the analyzer gives all nine of its rows,
// none with an issue, for "com.example.app" in the "Varnel Mobile" flow.
inline constexpr std::string_view kHealthyExport =
    "============ Brief Info ============\n"
    "- OS: iOS 17.4\n"
    "- Device: iPhone15,2\n"
    "Varnel Framework\n"
    "- Version: 4.3.0 (22)\n"
    "- Bundle Identifier: com.example.app\n"
    "Resources Bundle: Found\n"
    "Fetched app distributor: Varnel Mobile\n"
    "Public key name: varnel_public_key\n"
    "> Public key located\n"
    "Handled Varnel.VarnelURL.Action.unlock\n";

// Writes to `path` a log of exactly `bytes` bytes: lines of earlier output,
// then `banners` short exports (the "Brief Info" banner and two labelled
// lines each, as a log grows when every export is appended to one file), then
// `tail` (the export that is meant to be analysed). Throws
// std::invalid_argument when the exports and the tail do not fit in `bytes`,
// std::system_error when the file cannot be written.
void writeLargeLog(const std::filesystem::path& path, std::size_t bytes, std::size_t banners,
                   std::string_view tail);

// Bytes this process has taken in through read(2) and its kin, every thread
// together (rchar of /proc/self/io): how much of a log was read. Throws
// std::runtime_error when the kernel does not say.
std::uint64_t bytesReadSoFar();

}  // namespace pexamo::test
