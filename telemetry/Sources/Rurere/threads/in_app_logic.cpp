/*
 * Matches the file name of an image against the include prefixes; a type is first traced to the
 * image that holds it.
 */
#include "telemetry/Sources/Rurere/threads/in_app_logic.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>

namespace rurere {
namespace {

// tolower is undefined for negative values other than EOF, hence the cast to unsigned char first.
char lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

std::string_view lastPathComponent(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

RurereInAppLogic::RurereInAppLogic(std::vector<std::string> inAppIncludes,
                                   std::vector<std::string> inAppExcludes)
    : inAppIncludes_(std::move(inAppIncludes)), inAppExcludes_(std::move(inAppExcludes)) {}

bool RurereInAppLogic::isImageNameInApp(std::string_view imageName, std::string_view inAppInclude) {
  const std::string_view name = lastPathComponent(imageName);
  // std::equal reads as many characters of name as the include has, so a longer include must be
  // refused here. "/opt/MyApp.so" matches "myapp"; an empty include matches every name.
  if (inAppInclude.size() > name.size()) return false;
  return std::equal(inAppInclude.begin(), inAppInclude.end(), name.begin(),
                    [](char a, char b) { return lower(a) == lower(b); });
}

bool RurereInAppLogic::isInApp(const std::optional<std::string>& imageName) const {
  if (!imageName) return false;
  for (const auto& include : inAppIncludes_) {
    if (isImageNameInApp(*imageName, include)) return true;
  }
  // An exclude match and no match answer alike; excludes only document
  // intent for images that no include names.
  return false;
}

bool RurereInAppLogic::isClassInApp(const std::type_info& type) const {
  Dl_info info{};
  // dladdr returns 0 when no loaded image contains the address.
  if (::dladdr(static_cast<const void*>(&type), &info) == 0 || info.dli_fname == nullptr) {
    return false;
  }
  return isInApp(std::string(info.dli_fname));
}

}  // namespace rurere
