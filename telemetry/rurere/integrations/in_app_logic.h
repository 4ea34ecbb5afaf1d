// RurereInAppLogic: decides whether a frame's image belongs to the app, by
// the file name prefixes of the options' in-app includes. Immutable; any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace rurere {

class RurereInAppLogic final {
 public:
  // The excludes are kept for callers that list them; the decision rests on
  // the includes alone.
  RurereInAppLogic(std::vector<std::string> inAppIncludes, std::vector<std::string> inAppExcludes);

  // True when the path's last component starts, ignoring ASCII case, with
  // one of the includes; false for no path.
  bool isInApp(std::optional<std::string_view> imagePath) const;
  // isInApp of the image that holds the type's code (found by the address of
  // its type information); false when no image holds it.
  bool isClassInApp(const std::type_info& type) const;
  // True when the path's last component starts with the prefix, ignoring
  // ASCII case.
  static bool isImageNameInApp(std::string_view imagePath, std::string_view inAppInclude);

  const std::vector<std::string>& inAppIncludes() const { return inAppIncludes_; }
  const std::vector<std::string>& inAppExcludes() const { return inAppExcludes_; }

 private:
  std::vector<std::string> inAppIncludes_;
  std::vector<std::string> inAppExcludes_;
};

}  // namespace rurere
