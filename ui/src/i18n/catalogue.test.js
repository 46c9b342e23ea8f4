import { readdirSync, readFileSync } from 'node:fs'
import { join, relative, resolve } from 'node:path'
import { describe, expect, it } from 'vitest'
import { catalogueKeys, catalogues, createAppI18n, LANGUAGES } from './index.js'

const en = catalogues.en
const flat = (catalogue) => Object.fromEntries(Object.entries(catalogue).flatMap(([g, texts]) =>
  Object.entries(texts).map(([k, text]) => [`${g}.${k}`, text])))
const placeholders = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort()

const GROUP_SIZES = {
  app: 4, nav: 7, welcome: 5, empty: 1, settings: 14, errors: 11, dashboard: 7, installations: 15, scan: 7,
  inventory: 32, filter: 4, variant: 12, scope: 3, process: 3, evidence: 2, export: 55, import: 86, browse: 2,
  workshop: 2, compare: 24, history: 19, copies: 23, logs: 29,
}

// The words shown after a count (or under one, in a tile), each with a form for one and another.
const COUNTED = ['nav.addons', 'scan.files', 'inventory.accounts', 'inventory.characters', 'inventory.results',
  'inventory.selected', 'inventory.files', 'inventory.addonGroups', 'import.selected', 'import.toWrite',
  'import.toBackup']

// Keys the views build from a prefix and a value.
const BUILT_KEYS = [
  ['nav.', ['dashboard', 'addons', 'export', 'import', 'compare', 'backups', 'settings']],
  ['dashboard.', ['addons', 'export', 'import', 'compare', 'backups']],
  ['settings.', ['dark', 'light']],
  ['variant.', ['retail', 'forever', 'classic', 'classic_era', 'anniversary', 'titan_reforged', 'retail_ptr',
    'retail_beta', 'classic_ptr', 'classic_beta', 'classic_era_ptr', 'unknown']],
  ['process.', ['running', 'not_running', 'unknown']],
  ['scope.', ['installation', 'account', 'character']],
  ['filter.', ['all', 'configured', 'modules', 'missing']],
  ['evidence.', ['dependency', 'prefix']],
  ['export.mode_', ['full', 'selective', 'inventory']],
  ['export.description_', ['full', 'selective', 'inventory']],
  ['import.mode_', ['restore', 'selective', 'compare']],
  ['import.status_', ['all', 'new', 'same', 'conflict']],
  ['import.category_', ['all', 'addons', 'settings']],
  ['import.action_', ['keep', 'replace', 'skip']],
  ['compare.', ['local', 'archive', 'addons', 'files', 'settings', 'all', 'source_only', 'destination_only',
    'changed', 'identical', 'unverified', 'version']],
  ['history.', ['export', 'import', 'restore', 'backup']],
  ['history.status_', ['complete', 'rolled_back', 'preparing', 'ready', 'committing', 'deleting', 'deleted']],
  ['copies.action_', ['remove', 'create', 'replace']],
  ['logs.level_', ['off', 'errors', 'standard', 'detailed']],
  ['logs.operation_', ['scan', 'export', 'export_plan', 'import', 'import_plan', 'recover', 'compare', 'verify',
    'restore_plan', 'restore', 'delete_backup']],
  ['logs.outcome_', ['succeeded', 'failed', 'cancelled']],
]

describe('message catalogues', () => {
  it('hold the 367 keys in their 23 groups', () => {
    expect(Object.fromEntries(Object.entries(en).map(([g, texts]) => [g, Object.keys(texts).length])))
      .toEqual(GROUP_SIZES)
    expect(Object.keys(en)).toEqual(Object.keys(GROUP_SIZES))
    expect(catalogueKeys(en)).toHaveLength(367)
  })

  it('hold the same keys in the same order in every language, in the pickers\' order of languages', () => {
    expect(LANGUAGES.map((l) => l.value)).toEqual(['es', 'en', 'fr', 'de'])
    for (const { value } of LANGUAGES) {
      expect(catalogueKeys(catalogues[value]), value).toEqual(catalogueKeys(en))
    }
  })

  it('use the two placeholders only where the English text has them', () => {
    const english = flat(en)
    const used = Object.entries(english).filter(([, text]) => placeholders(text).length > 0)
    expect(used).toEqual([['inventory.selectAddon', 'Select {name}'], ['history.unreadable', 'Unreadable records: {count}']])
    for (const [language, catalogue] of Object.entries(catalogues)) {
      for (const [key, text] of Object.entries(flat(catalogue))) {
        expect(placeholders(text), `${language} ${key}`).toEqual(placeholders(english[key]))
      }
    }
  })

  it('have a text for every key, free of message syntax but for the two forms of a counted word', () => {
    for (const [language, catalogue] of Object.entries(catalogues)) {
      for (const [key, text] of Object.entries(flat(catalogue))) {
        expect(typeof text === 'string' && text.trim() !== '' && text !== key, `${language} ${key}`).toBe(true)
        const forms = text.split(' | ')
        expect(forms, `${language} ${key}`).toHaveLength(COUNTED.includes(key) ? 2 : 1)
        for (const form of forms) {
          expect(form.trim() !== '' && form === form.trim(), `${language} ${key}`).toBe(true)
          expect(form, `${language} ${key}`).not.toMatch(/[@|$%]/)
          expect(form.replace(/\{(name|count)\}/g, ''), `${language} ${key}`).not.toMatch(/[{}]/)
        }
      }
    }
  })

  it('keep the product name and the archive extension wherever the English text names them', () => {
    const english = flat(en)
    for (const [language, catalogue] of Object.entries(catalogues)) {
      for (const [key, text] of Object.entries(flat(catalogue))) {
        if (english[key].includes('.varnwick')) expect(text, `${language} ${key}`).toContain('.varnwick')
        if (/Varnwick/.test(english[key])) expect(text, `${language} ${key}`).toMatch(/Varnwick/)
      }
    }
  })

  it('are translated: only names shared by every language stay as in English', () => {
    const english = flat(en)
    const same = (language) => Object.entries(flat(catalogues[language]))
      .filter(([key, text]) => text === english[key]).map(([key]) => key)
    // Product, edition and format names, and words the languages share.
    const shared = ['app.name', 'nav.addons', 'variant.retail', 'variant.classic', 'variant.classic_era',
      'variant.forever', 'variant.anniversary', 'variant.titan_reforged', 'variant.retail_ptr',
      'variant.classic_ptr', 'variant.classic_era_ptr', 'variant.retail_beta', 'variant.classic_beta',
      'inventory.version', 'export.destinationLabel', 'import.category_addons', 'compare.addons',
      'scope.installation', 'dashboard.installation', 'import.source', 'compare.source', 'import.destination',
      'import.decision', 'import.status', 'history.status', 'history.date', 'copies.details', 'scan.details',
      'logs.level_standard', 'nav.export', 'nav.import', 'history.export', 'history.import',
      'logs.operation_export', 'logs.operation_import']
    for (const language of ['es', 'fr', 'de']) {
      const copied = same(language).filter((key) => !shared.includes(key))
      expect(copied, language).toEqual([])
    }
  })

  it('have every key the views build at run time', () => {
    const keys = new Set(catalogueKeys(en))
    const missing = BUILT_KEYS.flatMap(([prefix, values]) => values.map((v) => prefix + v)).filter((k) => !keys.has(k))
    expect(missing).toEqual([])
  })

  it('have every message key the native code raises, reports or sends as a stage', () => {
    const root = resolve(import.meta.dirname, '../../..')
    const groups = Object.keys(en).join('|')
    const literal = new RegExp(`"((?:${groups})\\.[A-Za-z_]+)"`, 'g')
    const keys = new Set(catalogueKeys(en))
    const raised = new Map()
    const walk = (dir) => {
      for (const entry of readdirSync(dir, { withFileTypes: true })) {
        const path = join(dir, entry.name)
        if (entry.isDirectory()) walk(path)
        else if (/\.(cpp|h)$/.test(entry.name) && !/_test(_support)?\.(cpp|h)$/.test(entry.name)) {
          for (const [, key] of readFileSync(path, 'utf8').matchAll(literal)) raised.set(key, relative(root, path))
        }
      }
    }
    walk(join(root, 'engine'))
    walk(join(root, 'app'))
    // The native code raises keys from many places; finding none would mean the search is broken.
    expect(raised.size).toBeGreaterThan(10)
    const missing = [...raised].filter(([key]) => !keys.has(key)).map(([key, file]) => `${key} (${file})`)
    expect(missing).toEqual([])
  })
})

// Counts in each language and the form of the word each one takes. French takes the form for one
// for 0 as well; the big counts check that no form is chosen by the digits a number ends in.
const COUNTS = {
  en: [[0, 'files'], [1, 'file'], [2, 'files'], [11, 'files'], [21, 'files'], [101, 'files'], [1000000, 'files']],
  es: [[0, 'archivos'], [1, 'archivo'], [2, 'archivos'], [11, 'archivos'], [21, 'archivos'], [101, 'archivos'],
    [1000000, 'archivos']],
  fr: [[0, 'fichier'], [1, 'fichier'], [2, 'fichiers'], [11, 'fichiers'], [21, 'fichiers'], [101, 'fichiers'],
    [1000000, 'fichiers']],
  de: [[0, 'Dateien'], [1, 'Datei'], [2, 'Dateien'], [11, 'Dateien'], [21, 'Dateien'], [101, 'Dateien'],
    [1000000, 'Dateien']],
}

describe('counted words', () => {
  const i18n = createAppI18n()
  const { t, locale } = i18n.global
  const cases = Object.entries(COUNTS).flatMap(([language, counts]) => counts.map(([n, word]) => [language, n, word]))

  it.each(cases)('%s: %i takes "%s"', (language, n, word) => {
    locale.value = language
    expect(t('scan.files', n)).toBe(word)
    expect(t('inventory.files', n)).toBe(word)
  })

  it.each(Object.keys(COUNTS))('%s: every counted word takes its first form for one and its second for many', (language) => {
    locale.value = language
    const texts = flat(catalogues[language])
    const [one] = COUNTS[language].find(([, word]) => word === texts['scan.files'].split(' | ')[0])
    for (const key of COUNTED) {
      const [single, plural] = texts[key].split(' | ')
      expect(t(key, one), `${key} ${one}`).toBe(single)
      expect(t(key, 1), `${key} 1`).toBe(single)
      expect(t(key, 2), `${key} 2`).toBe(plural)
      expect(t(key, 1000), `${key} 1000`).toBe(plural)
    }
  })

  it.each(Object.keys(COUNTS))('%s: a counted word looked up without a count is its other form, as a heading', (language) => {
    locale.value = language
    const texts = flat(catalogues[language])
    for (const key of COUNTED) expect(t(key), key).toBe(texts[key].split(' | ')[1])
    expect(t('nav.settings')).toBe(texts['nav.settings'])
  })
})

describe('message lookup', () => {
  it('takes the active language, then English, then shows the key; fills the placeholders', () => {
    const i18n = createAppI18n()
    const { t, te, locale } = i18n.global
    expect(t('nav.settings')).toBe('Settings')
    locale.value = 'de'
    expect(t('nav.settings')).toBe('Einstellungen')
    expect(t('inventory.selectAddon', { name: 'WeakAuras' })).toBe('WeakAuras auswählen')
    expect(t('history.unreadable', { count: '1.024' })).toBe('Unlesbare Einträge: 1.024')
    i18n.global.setLocaleMessage('de', { app: {} })
    expect(t('app.loading')).toBe('Loading…')
    expect(t('errors.notInTheCatalogue')).toBe('errors.notInTheCatalogue')
    expect(te('import.rolledBack', 'en')).toBe(true)
    expect(te('errors.notInTheCatalogue', 'en')).toBe(false)
  })

  it('a language replaced in one instance stays as it was in the catalogues and in every other instance', () => {
    const first = createAppI18n()
    first.global.setLocaleMessage('de', { app: {} })
    const second = createAppI18n()
    second.global.locale.value = 'de'
    expect(catalogues.de.app.loading).toBe('Wird geladen …')
    expect(second.global.t('app.loading')).toBe('Wird geladen …')
    first.global.locale.value = 'de'
    expect(first.global.t('app.loading')).toBe('Loading…')
  })
})
