#include "telemetry/rurere/device/rurere_locale.h"

#include <langinfo.h>
#include <locale.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/runtime/no_destructor.h"

namespace rurere {
namespace {

// A time format shows 12-hour time when it has an AM/PM marker or a 12-hour
// field: %p, %P, %r (which includes %p), %I or %l.
bool is24Hour(std::string_view format) {
  for (std::size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] != '%') continue;
    std::size_t j = i + 1;
    // Flags and modifiers between % and the conversion: %-I, %EI, %OI.
    while (j < format.size() &&
           (format[j] == '-' || format[j] == '_' || format[j] == '0' || format[j] == '^' ||
            format[j] == '#' || format[j] == 'E' || format[j] == 'O')) {
      ++j;
    }
    if (j >= format.size()) break;
    const char c = format[j];
    if (c == 'p' || c == 'P' || c == 'r' || c == 'I' || c == 'l') return false;
    i = j;
  }
  return true;
}

}  // namespace

bool RurereLocale::timeIs24HourFormat(const std::string& localeName) {
  // newlocale reads no global state, unlike setlocale, and Qt may have set
  // the process's locale already.
  // glibc loads and frees locale data under a lock of its own that the
  // thread sanitizer cannot see; one lock of ours orders them for it too.
  // Both live until the process is gone: the SDK's queue may still build an
  // event while static objects are destroyed at exit.
  static platform::NoDestructor<std::mutex> loading;
  // Loading locale data costs more than the rest of an event's culture
  // context: answers are kept per locale. The empty name means the
  // environment's locale, so the variables it is read from are part of the
  // key.
  static platform::NoDestructor<std::map<std::string, bool>> answers;
  std::string key = localeName;
  if (localeName.empty()) {
    for (const char* variable : {"LC_ALL", "LC_TIME", "LANG"}) {
      const char* value = std::getenv(variable);
      key += '\0';
      key += value != nullptr ? value : "";
    }
  }
  std::lock_guard lock(loading.get());
  if (const auto found = answers.get().find(key); found != answers.get().end())
    return found->second;
  locale_t locale = ::newlocale(LC_TIME_MASK, localeName.c_str(), static_cast<locale_t>(nullptr));
  if (locale == static_cast<locale_t>(nullptr)) return true;
  const bool answer = is24Hour(::nl_langinfo_l(T_FMT, locale));
  ::freelocale(locale);
  if (answers.get().size() < 64) answers.get().emplace(std::move(key), answer);
  return answer;
}

bool RurereLocale::formatIs24Hour(std::string_view timeFormat) {
  return is24Hour(timeFormat);
}

bool RurereLocale::timeIs24HourFormat() {
  return timeIs24HourFormat("");
}

}  // namespace rurere
