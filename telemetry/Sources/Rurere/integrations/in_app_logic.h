// RurereInAppLogic: decides whether a frame's image belongs to the app, by
// the file name prefixes of the options' in-app includes. Immutable; any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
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

  const std::vector<std::string>& inAppIncludes() const { return inAppIncludes_; }
  const std::vector<std::string>& inAppExcludes() const { return inAppExcludes_; }

 private:
  std::vector<std::string> inAppIncludes_;
  std::vector<std::string> inAppExcludes_;
};

}  // namespace rurere
