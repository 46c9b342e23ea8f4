/*
 * Picks the user's language from the locale variables and puts together the start-up error text in
 * it. user_ui_language finds the deciding variable, ui_language_of reduces its value to a
 * language, and startup_error_text joins that language's message and hint with the address, which
 * is the same for all languages.
 */
#include "app/lib/startup_message.h"

#include "engine/platform/os.h"

namespace varnwick::app {

namespace {

// Views of string literals, so a copy stays valid for the whole run.
struct Texts {
  std::string_view runtime_missing;
  std::string_view could_not_start;
  std::string_view hint;
};

Texts texts_for(UiLanguage language) {
  switch (language) {
    case UiLanguage::spanish:
      return {"No se ha encontrado el entorno de ejecución WebKitGTK 4.1.",
              "No se ha podido iniciar Varnwick. Si el problema es WebKitGTK, instala o repara el entorno de "
              "ejecución.",
              "Instala el paquete de Debian libwebkit2gtk-4.1-0 (sudo apt install libwebkit2gtk-4.1-0). "
              "Después, vuelve a abrir Varnwick."};
    case UiLanguage::french:
      return {"L’environnement d’exécution WebKitGTK 4.1 est introuvable.",
              "Impossible de démarrer Varnwick. Si WebKitGTK est en cause, installez ou réparez "
              "l’environnement d’exécution.",
              "Installez le paquet Debian libwebkit2gtk-4.1-0 (sudo apt install libwebkit2gtk-4.1-0). "
              "Relancez ensuite Varnwick."};
    case UiLanguage::german:
      return {"Die Laufzeitumgebung WebKitGTK 4.1 wurde nicht gefunden.",
              "Varnwick konnte nicht gestartet werden. Installieren oder reparieren Sie die "
              "Laufzeitumgebung, falls WebKitGTK die Ursache ist.",
              "Installieren Sie das Debian-Paket libwebkit2gtk-4.1-0 (sudo apt install libwebkit2gtk-4.1-0). "
              "Starten Sie Varnwick anschließend erneut."};
    // Leaves for the return below the switch, which also serves a value outside the enumeration.
    case UiLanguage::english:
      break;
  }
  return {"The WebKitGTK 4.1 runtime could not be found.",
          "Varnwick could not start. If WebKitGTK is the cause, install or repair the runtime.",
          "Install the Debian package libwebkit2gtk-4.1-0 (sudo apt install libwebkit2gtk-4.1-0). "
          "Then start Varnwick again."};
}

}  // namespace

UiLanguage ui_language_of(std::string_view locale) {
  // Without a separator the search gives npos and the whole value is kept: "es" stays "es",
  // "fr_CA" becomes "fr". "den_XX" becomes "den", which matches no language.
  std::string_view primary = locale.substr(0, locale.find_first_of("_.@-"));
  if (primary == "de") return UiLanguage::german;
  if (primary == "es") return UiLanguage::spanish;
  if (primary == "fr") return UiLanguage::french;
  return UiLanguage::english;
}

UiLanguage user_ui_language() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = platform::environment(name);
    // The first non-empty value decides even when its language is not recognised: LC_ALL=it_IT
    // gives English although LANG names German.
    if (value && !value->empty()) return ui_language_of(*value);
  }
  return UiLanguage::english;
}

std::string startup_error_text(UiLanguage language, bool runtime_missing) {
  Texts texts = texts_for(language);
  // The flag changes only this opening message; the hint is the same in both cases.
  std::string text(runtime_missing ? texts.runtime_missing : texts.could_not_start);
  text += "\r\n\r\n";
  text += texts.hint;
  text += "\r\n\r\n";
  text += kRuntimeDownloadAddress;
  return text;
}

}  // namespace varnwick::app
