// The message box text shown when start-up fails, in the user's interface language.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnwick::app {

enum class UiLanguage { english, german, spanish, french };

// The primary language of a locale value such as "es_ES.UTF-8": German, Spanish and French are
// recognised, anything else is English.
UiLanguage ui_language_of(std::string_view locale);
// The interface language: the first non-empty of LC_ALL, LC_MESSAGES and LANG.
UiLanguage user_ui_language();

inline constexpr std::string_view kStartupErrorCaption = "Varnwick";
// The web view here is WebKitGTK, which the system's package manager installs; this page names
// the package in every Debian release.
inline constexpr std::string_view kRuntimeDownloadAddress = "https://packages.debian.org/libwebkit2gtk-4.1-0";

// Message, CR LF CR LF, hint, CR LF CR LF, download address.
std::string startup_error_text(UiLanguage language, bool runtime_missing);

}  // namespace varnwick::app
