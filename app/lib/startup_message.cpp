#include "app/lib/startup_message.h"

#include "engine/platform/os.h"

namespace varnwick::app {

namespace {

struct Texts {
  std::string_view runtime_missing;
  std::string_view could_not_start;
  std::string_view hint;
};

Texts texts_for(UiLanguage language) {
  switch (language) {
    case UiLanguage::spanish:
      return {"No se ha encontrado Microsoft Edge WebView2 Runtime.",
              "No se ha podido iniciar Varnwick. Si el problema es WebView2, instala o repara el Runtime.",
              "Descarga Evergreen Standalone Installer (x64) de Microsoft. Después, vuelve a abrir Varnwick.exe."};
    case UiLanguage::french:
      return {"Microsoft Edge WebView2 Runtime est introuvable.",
              "Impossible de démarrer Varnwick. Si WebView2 est en cause, installez ou réparez le Runtime.",
              "Téléchargez Evergreen Standalone Installer (x64) auprès de Microsoft. Relancez ensuite Varnwick.exe."};
    case UiLanguage::german:
      return {"Die Microsoft Edge WebView2 Runtime wurde nicht gefunden.",
              "Varnwick konnte nicht gestartet werden. Installieren oder reparieren Sie die Runtime, falls "
              "WebView2 die Ursache ist.",
              "Laden Sie den Evergreen Standalone Installer (x64) von Microsoft herunter. Starten Sie "
              "Varnwick.exe anschließend erneut."};
    case UiLanguage::english:
      break;
  }
  return {"Microsoft Edge WebView2 Runtime could not be found.",
          "Varnwick could not start. If WebView2 is the cause, install or repair the Runtime.",
          "Download the Evergreen Standalone Installer (x64) from Microsoft. Then reopen Varnwick.exe."};
}

}  // namespace

UiLanguage ui_language_of(std::string_view locale) {
  std::string_view primary = locale.substr(0, locale.find_first_of("_.@-"));
  if (primary == "de") return UiLanguage::german;
  if (primary == "es") return UiLanguage::spanish;
  if (primary == "fr") return UiLanguage::french;
  return UiLanguage::english;
}

UiLanguage user_ui_language() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = platform::environment(name);
    if (value && !value->empty()) return ui_language_of(*value);
  }
  return UiLanguage::english;
}

std::string startup_error_text(UiLanguage language, bool runtime_missing) {
  Texts texts = texts_for(language);
  std::string text(runtime_missing ? texts.runtime_missing : texts.could_not_start);
  text += "\r\n\r\n";
  text += texts.hint;
  text += "\r\n\r\n";
  text += kRuntimeDownloadAddress;
  return text;
}

}  // namespace varnwick::app
