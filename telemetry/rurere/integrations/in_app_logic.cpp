#include "telemetry/rurere/integrations/in_app_logic.h"

#include <dlfcn.h>

#include <algorithm>

namespace rurere {
namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char a, char b) { return lower(a) == lower(b); });
}

}  // namespace

RurereInAppLogic::RurereInAppLogic(std::vector<std::string> inAppIncludes,
                                   std::vector<std::string> inAppExcludes)
    : inAppIncludes_(std::move(inAppIncludes)), inAppExcludes_(std::move(inAppExcludes)) {}

bool RurereInAppLogic::isImageNameInApp(std::string_view imagePath, std::string_view inAppInclude) {
  const auto slash = imagePath.find_last_of('/');
  const auto name = slash == std::string_view::npos ? imagePath : imagePath.substr(slash + 1);
  return startsWithIgnoringCase(name, inAppInclude);
}

bool RurereInAppLogic::isInApp(std::optional<std::string_view> imagePath) const {
  if (!imagePath) return false;
  return std::any_of(inAppIncludes_.begin(), inAppIncludes_.end(), [&](const std::string& prefix) {
    return isImageNameInApp(*imagePath, prefix);
  });
}

bool RurereInAppLogic::isClassInApp(const std::type_info& type) const {
  Dl_info info{};
  if (::dladdr(static_cast<const void*>(&type), &info) == 0 || info.dli_fname == nullptr) {
    return false;
  }
  return isInApp(std::string_view(info.dli_fname));
}

}  // namespace rurere
