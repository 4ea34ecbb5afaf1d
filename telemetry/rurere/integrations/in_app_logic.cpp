#include "telemetry/rurere/integrations/in_app_logic.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "telemetry/rurere_crash/recording/tools/permanent_images.h"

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

// The path of the loaded image holding address, copied while the loader
// lists it: an image cannot be unmapped while dl_iterate_phdr lists it (the
// loader takes it off the list, under the same lock, before unmapping it).
// The loader's name of an image opened later is freed when it is unloaded.
std::optional<std::string> loadedImagePath(std::uintptr_t address) {
  struct Search {
    std::uintptr_t address;
    std::optional<std::string> path;
  } search{address, std::nullopt};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* search = static_cast<Search*>(data);
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& header = info->dlpi_phdr[i];
          if (header.p_type != PT_LOAD) continue;
          const std::uintptr_t start = info->dlpi_addr + header.p_vaddr;
          if (search->address - start >= header.p_memsz) continue;
          if (info->dlpi_name != nullptr) search->path.emplace(info->dlpi_name);
          return 1;
        }
        return 0;
      },
      &search);
  return search.path;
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
  const auto* address = static_cast<const void*>(&type);
  permanent_images_learn();
  if (permanent_image_contains(reinterpret_cast<std::uintptr_t>(address))) {
    // The loader's name of an image that is never unloaded stays valid.
    Dl_info info{};
    if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return false;
    return isInApp(std::string_view(info.dli_fname));
  }
  const std::optional<std::string> path =
      loadedImagePath(reinterpret_cast<std::uintptr_t>(address));
  return path && isInApp(std::string_view(*path));
}

}  // namespace rurere
