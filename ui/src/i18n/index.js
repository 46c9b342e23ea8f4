// The four message catalogues and the page's one internationalisation instance. Every catalogue
// holds the same keys in the same order; a key missing in the active language falls back to
// English, and one missing there too is shown as the key itself.
import { createI18n } from 'vue-i18n'
import en from './en.json'
import es from './es.json'
import fr from './fr.json'
import de from './de.json'

export const catalogues = { en, es, fr, de }

// The order of the language pickers.
export const LANGUAGES = [
  { value: 'es', title: 'Español' },
  { value: 'en', title: 'English' },
  { value: 'fr', title: 'Français' },
  { value: 'de', title: 'Deutsch' },
]

export function createAppI18n() {
  return createI18n({
    legacy: false,
    locale: 'en',
    fallbackLocale: 'en',
    messages: catalogues,
    // A key the native side raises but the catalogue lacks is shown as the key: that is the
    // intended display, not something to warn about on every render.
    missingWarn: false,
    fallbackWarn: false,
  })
}

// Every full key ("group.key") of a catalogue, in catalogue order.
export function catalogueKeys(catalogue) {
  return Object.entries(catalogue).flatMap(([group, texts]) => Object.keys(texts).map((key) => `${group}.${key}`))
}
