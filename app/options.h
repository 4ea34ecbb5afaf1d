// The option enumerations that the window offers and the view model keeps:
// the distributor whose sign-in flow is active, what the deep link asks the
// app under test to do, where the link claims to come from, and the platform
// environment.
//
// Each is a plain enumeration with a text raw value and a fixed case order (the
// order in which pickers list the cases). Conversions from text are exact and
// case-sensitive. Everything here is constant data: safe from any thread.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace pexamo {

enum class ActivationFlow { legacy, modern };
enum class URLAction { unlock, diags };
enum class URLSource { varnelDesktop, webLink, webQR };
enum class Environment { production };

// One case of an option enumeration with its raw value and display label.
template <class E>
struct OptionCase {
  E value;
  std::string_view rawValue;
  std::string_view label;  // empty for cases that no picker shows
};

inline constexpr std::array<OptionCase<ActivationFlow>, 2> kActivationFlowCases{{
    {ActivationFlow::legacy, "legacy", "App Store"},
    {ActivationFlow::modern, "modern", "Varnel Mobile"},
}};
inline constexpr std::array<OptionCase<URLAction>, 2> kURLActionCases{{
    {URLAction::unlock, "unlock", "Activate via Varnel"},
    {URLAction::diags, "diags", "Open Diagnostics"},
}};
inline constexpr std::array<OptionCase<URLSource>, 3> kURLSourceCases{{
    {URLSource::varnelDesktop, "varnelDesktop", "Varnel Desktop"},
    {URLSource::webLink, "webLink", "Web Browser (Link)"},
    {URLSource::webQR, "webQR", "Web Browser (QR Code)"},
}};
inline constexpr std::array<OptionCase<Environment>, 1> kEnvironmentCases{{
    {Environment::production, "production", ""},
}};

namespace detail {
template <class E>
constexpr std::span<const OptionCase<E>> optionCases() {
  if constexpr (std::is_same_v<E, ActivationFlow>) {
    return kActivationFlowCases;
  } else if constexpr (std::is_same_v<E, URLAction>) {
    return kURLActionCases;
  } else if constexpr (std::is_same_v<E, URLSource>) {
    return kURLSourceCases;
  } else {
    static_assert(std::is_same_v<E, Environment>, "not an option enumeration");
    return kEnvironmentCases;
  }
}

template <class E>
constexpr const OptionCase<E>& optionCase(E value) {
  for (const auto& entry : optionCases<E>()) {
    if (entry.value == value) return entry;
  }
  return optionCases<E>().front();  // unreachable for valid enumerators
}
}  // namespace detail

// Every case in declaration order.
template <class E>
constexpr auto allCases() {
  std::array<E, detail::optionCases<E>().size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = detail::optionCases<E>()[i].value;
  return out;
}

template <class E>
constexpr std::string_view rawValue(E value) {
  return detail::optionCase(value).rawValue;
}

// The text that the window's picker shows for the case.
template <class E>
constexpr std::string_view label(E value) {
  return detail::optionCase(value).label;
}

// The case whose raw value equals `text` exactly; nullopt for any other text.
template <class E>
constexpr std::optional<E> fromRawValue(std::string_view text) {
  for (const auto& entry : detail::optionCases<E>()) {
    if (entry.rawValue == text) return entry.value;
  }
  return std::nullopt;
}

// The deep link's path for an action: "/unlock" or "/diags".
constexpr std::string_view deepLinkPath(URLAction action) {
  return action == URLAction::unlock ? "/unlock" : "/diags";
}

// The deep link's "activation_type" value for a source.
constexpr std::string_view activationType(URLSource source) {
  switch (source) {
    case URLSource::varnelDesktop:
      return "qr_desktop";
    case URLSource::webLink:
      return "link_web";
    case URLSource::webQR:
      return "qr_web";
  }
  return "qr_desktop";
}

}  // namespace pexamo
