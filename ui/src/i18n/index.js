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

// A counted word holds two forms, "one | other" ("file | files"); the language's own plural rule
// chooses between them for a count (French takes the first form for 0 and 1 as well). Looked up
// without a count (a column heading, a section title) the word is shown in its other form, the
// text it has always had.
export function pluralIndex(language) {
  const rules = new Intl.PluralRules(language)
  return (count, forms) => {
    if (forms < 2) return 0
    if (count < 0) return forms - 1
    return rules.select(count) === 'one' ? 0 : 1
  }
}

export const PLURAL_RULES = Object.fromEntries(Object.keys(catalogues).map((language) => [language, pluralIndex(language)]))

export function createAppI18n() {
  return createI18n({
    legacy: false,
    locale: 'en',
    fallbackLocale: 'en',
    // The instance keeps the table of languages it is given and writes a replaced language into
    // it: each instance gets a table of its own, so that no instance changes the catalogues the
    // others start from.
    messages: { ...catalogues },
    pluralRules: PLURAL_RULES,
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
