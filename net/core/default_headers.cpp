// The default headers of the default session, computed once per process.
#include <string>
#include <vector>

#include "net/core/http_headers.h"
#include "net/core/pn_info.h"
#include "platform/coding/number_text.h"
#include "platform/runtime/no_destructor.h"
#include "platform/system/bundle.h"
#include "platform/system/file_io.h"
#include "platform/system/languages.h"
#include "platform/system/os_info.h"

namespace pneumatic {
namespace {

// Stands in for text the bundle or process could not supply, so no slot in the User-Agent is left
// blank.
std::string orUnknown(std::string_view text) {
  return text.empty() ? std::string("Unknown") : std::string(text);
}

// Prefers the bundle's name and otherwise falls back to the process's own command line. A failed
// read counts as empty text and ends as "Unknown".
std::string executableName(const platform::system::BundleInfo& bundle) {
  if (!bundle.executableName.empty()) return bundle.executableName;
  // The last non-empty "/"-separated piece of the first process argument.
  const std::string all =
      platform::system::readWholeFile("/proc/self/cmdline", 1024 * 1024).value_or("");
  // Linux separates the arguments in this file with null bytes. Without one, find gives npos and
  // substr takes the whole text.
  const std::string first = all.substr(0, all.find('\0'));
  std::string last;
  std::string_view rest = first;
  // For "/opt/app/tool" the pieces are "", "opt", "app" and "tool", and the last non-empty one
  // wins. A trailing slash changes nothing.
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto piece = rest.substr(0, slash);
    if (!piece.empty()) last = std::string(piece);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return orUnknown(last);
}

}  // namespace

// The weight falls by 0.1 per position and is not clamped: index 9 still gives about 0.1, index 10
// gives 0. Keep lists to ten elements or fewer for positive weights. An empty list gives empty
// text.
std::string qualityEncoded(const std::vector<std::string>& elements) {
  std::string out;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    // One rounded product, then one rounded sum: never a fused multiply-add,
    // which would give 0.30000000000000004 where 0.3 is wanted.
    volatile double product = static_cast<double>(i) * -0.1;
    const double quality = product + 1.0;
    if (i > 0) out += ", ";
    out += elements[i] + ";q=" + platform::coding::shortestText(quality);
  }
  return out;
}

// The parts "tool", "2.0", "", "7" and "Linux 6.1.0" give "tool/2.0 (Unknown; build:7; Linux
// 6.1.0) Pneumatic/" and then the library version.
std::string userAgentText(std::string_view executable, std::string_view version,
                          std::string_view bundleIdentifier, std::string_view build,
                          std::string_view osVersion) {
  return orUnknown(executable) + "/" + orUnknown(version) + " (" + orUnknown(bundleIdentifier) +
         "; build:" + orUnknown(build) + "; " + std::string(osVersion) + ") Pneumatic/" +
         std::string(PNInfo::version);
}

// The shared values here are never destroyed: requests still run on other
// threads while the process exits.
const HTTPHeader& HTTPHeader::defaultAcceptEncoding() {
  static const platform::NoDestructor<HTTPHeader> header(
      acceptEncoding(qualityEncoded({"br", "gzip", "deflate"})));
  return header.get();
}

const HTTPHeader& HTTPHeader::defaultAcceptLanguage() {
  // The lambda runs once, on the first call, so a later change of the preferred languages does not
  // show up here.
  static const platform::NoDestructor<HTTPHeader> header([] {
    auto languages = platform::system::preferredLanguages();
    // Six entries take the weights 1.0 down to 0.5.
    if (languages.size() > 6) languages.resize(6);
    return acceptLanguage(qualityEncoded(languages));
  }());
  return header.get();
}

const HTTPHeader& HTTPHeader::defaultUserAgent() {
  static const platform::NoDestructor<HTTPHeader> header([] {
    const auto bundle = platform::system::mainBundle();
    const auto os = platform::system::operatingSystemInfo();
    return userAgent(userAgentText(executableName(bundle), bundle.shortVersion, bundle.identifier,
                                   bundle.buildNumber, "Linux " + os.version.toString()));
  }());
  return header.get();
}

const HTTPHeaders& HTTPHeaders::defaultHeaders() {
  // Copies the three headers, so a first call here also computes whichever of them is not ready
  // yet.
  static const platform::NoDestructor<HTTPHeaders> headers(
      HTTPHeaders{HTTPHeader::defaultAcceptEncoding(), HTTPHeader::defaultAcceptLanguage(),
                  HTTPHeader::defaultUserAgent()});
  return headers.get();
}

}  // namespace pneumatic
