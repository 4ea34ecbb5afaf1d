// The header fields whose values must never reach a diagnostic text or a
// report: credentials, session cookies, anti-forgery tokens and the client's
// own address. Every place that shows or records headers (the HTTP library's
// debug and cURL texts, the reporting SDK's header sanitizer) asks this one
// list, so that a name added here is hidden everywhere at once.
#pragma once

#include <array>
#include <string_view>

namespace platform {

// In their usual spelling; names compare without regard to ASCII case.
inline constexpr std::array<std::string_view, 12> kSecretHeaderNames = {
    "Authorization",   "Proxy-Authorization", "Cookie",      "Set-Cookie",
    "X-Forwarded-For", "X-Real-IP",           "Remote-Addr", "Forwarded",
    "X-Api-Key",       "X-Csrf-Token",        "X-CSRFToken", "X-Xsrf-Token"};

// True when `name` is one of kSecretHeaderNames, in any letter case.
bool isSecretHeaderName(std::string_view name);

}  // namespace platform
