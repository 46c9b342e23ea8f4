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
inline constexpr std::string_view kRuntimeDownloadAddress =
    "https://developer.microsoft.com/microsoft-edge/webview2/";

// Message, CR LF CR LF, hint, CR LF CR LF, download address.
std::string startup_error_text(UiLanguage language, bool runtime_missing);

}  // namespace varnwick::app
