// RurereInAppLogic: decides whether an image belongs to the application, by
// the last path component of the image's path against include and exclude
// prefixes (compared without regard to letter case). Immutable after
// construction; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace rurere {

class RurereInAppLogic final {
 public:
  RurereInAppLogic(std::vector<std::string> inAppIncludes, std::vector<std::string> inAppExcludes);

  const std::vector<std::string>& inAppIncludes() const { return inAppIncludes_; }
  const std::vector<std::string>& inAppExcludes() const { return inAppExcludes_; }

  // True when the image's last path component starts with an include prefix.
  // Excludes never make an image in-app: without an include match the answer
  // is false whether an exclude matches or not.
  bool isInApp(const std::optional<std::string>& imageName) const;
  // isInApp of the image that holds the type's code (found by the address of
  // its type information); false when no image holds it.
  bool isClassInApp(const std::type_info& type) const;

  static bool isImageNameInApp(std::string_view imageName, std::string_view inAppInclude);

 private:
  std::vector<std::string> inAppIncludes_;
  std::vector<std::string> inAppExcludes_;
};

}  // namespace rurere
