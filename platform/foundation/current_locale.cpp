#include "platform/foundation/current_locale.h"

#include <mutex>

#include "platform/foundation/notification_center.h"
#include "platform/system/languages.h"

namespace platform {

std::string currentLocaleIdentifier() {
  return system::currentLocaleIdentifier();
}

void setCurrentLocale(std::optional<std::string> identifier) {
  // One change at a time, so that the "changed" test and the change agree.
  static std::mutex* const mutex = new std::mutex;
  {
    const std::lock_guard lock(*mutex);
    const std::string before = system::currentLocaleIdentifier();
    system::setCurrentLocaleIdentifier(std::move(identifier));
    if (system::currentLocaleIdentifier() == before) return;
  }
  NotificationCenter::defaultCenter()->post(kCurrentLocaleDidChangeNotification);
}

}  // namespace platform
