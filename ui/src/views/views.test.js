import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { formatSize, tocTagName } from '../stores/inventoryView.js'
import { deferred, installFakeShell, preferencesView, settle } from '../testing/fakeShell.js'
import { mountApp } from '../testing/mountApp.js'

let shell
let mounted
beforeEach(() => {
  shell = installFakeShell()
  shell.on('save_preferences', ({ preferences }) => preferencesView(preferences))
})
afterEach(() => mounted?.wrapper.unmount())

const start = async (path, preferences, extra) => {
  shell.on('load_preferences', preferencesView(preferences, extra))
  mounted = await mountApp(path)
  await settle()
  return mounted.wrapper
}
const onboarded = (extra = {}) => ({ onboardingCompleted: true, ...extra })
// The text of each element found, its parts joined by one blank.
const texts = (wrapper, selector) => wrapper.findAll(selector).map((w) => [...w.element.querySelectorAll('*')]
  .filter((e) => e.children.length === 0).map((e) => e.textContent.trim()).filter(Boolean).join(' '))
const button = (wrapper, text) => wrapper.findAll('button').find((b) => b.text() === text)

const toc = (title, extra = {}) => ({ file: `${title}.toc`, title, localizedTitles: {}, notes: null, author: null,
  version: null, dependencies: [], optionalDependencies: [], savedVariables: [], savedVariablesPerCharacter: [],
  fields: { title: [title] }, ...extra })
const addon = (id, extra = {}) => ({ id, sizeBytes: 2048, fileCount: 3, modifiedMs: 1700000000000, tocs: [toc(id)],
  activeToc: 0, relatedModules: [], sharedVariables: [], ...extra })
const RETAIL = '/prefix/drive_c/Program Files (x86)/World of Warcraft/_retail_'
const fixtureInventory = () => ({
  installation: { path: RETAIL, variant: 'retail', valid: true, available: true },
  gameVersion: '11.0.5',
  addons: [
    addon('Atlas', { tocs: [toc('Atlas', { author: 'Mira', version: '3.2', localizedTitles: { frfr: 'Atlas (FR)' },
      dependencies: ['Core'], savedVariables: ['AtlasDB'] })],
    relatedModules: [{ addonId: 'Atlas_Options', evidence: 'prefix' }] }),
    addon('Atlas_Options', { sizeBytes: 1023 }),
    addon('Broken', { tocs: [], activeToc: null, sizeBytes: 1536 }),
  ],
  groups: [{ id: 'Atlas', moduleIds: ['Atlas', 'Atlas_Options'] }, { id: 'Broken', moduleIds: ['Broken'] }],
  profiles: {
    accounts: [{ name: 'ALICE', realms: [{ name: 'Silvermoon', characters: ['Hero', 'Mage'] },
      { name: 'Empty', characters: [] }] }],
    configurations: [
      { path: 'WTF/Account/ALICE/SavedVariables/Atlas.lua', sizeBytes: 1048576, scope: 'account',
        addonIds: ['Atlas'], shared: false },
      { path: 'WTF/Config.wtf', sizeBytes: 10, scope: 'installation', addonIds: [], shared: true },
    ],
  },
  warnings: [],
  complete: true,
})
const withInstallation = (inventory = fixtureInventory()) => {
  shell.on('list_installations', { installations: [{ path: RETAIL, variant: 'retail', valid: true, available: true }],
    selectedPath: RETAIL })
  shell.on('scan_installation', { inventory, processStatus: 'not_running' })
}

describe('sizes', () => {
  it.each([[1023, '1023 B'], [1024, '1 KiB'], [1536, '1.5 KiB'], [1048576, '1 MiB'], [1258291, '1.2 MiB']])(
    '%d bytes read %s', (bytes, text) => expect(formatSize('en', bytes)).toBe(text))
})

describe('TOC tags', () => {
  it.each([
    ['icontexture', 'IconTexture'], ['savedvariablespercharacter', 'SavedVariablesPerCharacter'],
    ['interface', 'Interface'], ['x-curse-project-id', 'X-Curse-Project-ID'], ['notes-dede', 'Notes-deDE'],
    ['title-zhtw', 'Title-zhTW'], ['category-frfr', 'Category-frFR'], ['x-website-eses', 'X-Website-esES'],
    ['x-my-own-tag', 'X-My-Own-Tag'], ['title-', 'Title-'], ['notes-abcd', 'Notes-Abcd'], ['', ''],
  ])('%s reads %s', (tag, name) => expect(tocTagName(tag)).toBe(name))
})

describe('WelcomeView', () => {
  it('chooses no language whatever is stored, switches the page at once, then saves and asks for the installation',
    async () => {
      shell.on('list_installations', { installations: [], selectedPath: null })
      const wrapper = await start('/', { language: 'fr' })
      const continueButton = () => wrapper.get('[data-test="welcome-continue"]')
      expect(wrapper.findAll('[data-language]').map((b) => b.attributes('data-language'))).toEqual(['es', 'en', 'fr', 'de'])
      expect(wrapper.findAll('[aria-pressed="true"]')).toHaveLength(0)
      expect(continueButton().attributes('disabled')).toBeDefined()
      await wrapper.get('[data-language="de"]').trigger('click')
      expect(wrapper.get('[data-language="de"]').attributes('aria-pressed')).toBe('true')
      expect(continueButton().text()).toBe('Weiter')
      expect(shell.callsOf('save_preferences')).toEqual([])
      await continueButton().trigger('click')
      await settle()
      expect(shell.callsOf('save_preferences')[0].preferences)
        .toMatchObject({ language: 'de', onboardingCompleted: false })
      expect(wrapper.find('[data-test="installation-manager"]').exists()).toBe(true)
      await wrapper.get('[data-test="installations-continue"]').trigger('click')
      await settle()
      expect(shell.callsOf('save_preferences')[1].preferences)
        .toMatchObject({ language: 'de', onboardingCompleted: true })
      expect(mounted.router.currentRoute.value.path).toBe('/dashboard')
    })

  it('with a data folder that cannot be written shows the data folder form and keeps continuing disabled', async () => {
    const wrapper = await start('/', {}, { writable: false, warningKey: 'errors.storage' })
    await wrapper.get('[data-language="en"]').trigger('click')
    expect(wrapper.get('[data-test="welcome-continue"]').attributes('disabled')).toBeDefined()
    expect(wrapper.find('[data-test="data-location"]').exists()).toBe(true)
  })

  it('stays on the language step when the save fails, showing the failure', async () => {
    shell.fail('save_preferences', { code: 'STORAGE', messageKey: 'errors.storage' })
    const wrapper = await start('/', {})
    await wrapper.get('[data-language="en"]').trigger('click')
    await wrapper.get('[data-test="welcome-continue"]').trigger('click')
    await settle()
    expect(wrapper.find('[data-test="welcome-language"]').exists()).toBe(true)
    expect(wrapper.get('[data-test="preferences-warning"]').text()).not.toBe('')
    expect(wrapper.find('[data-test="data-location"]').exists()).toBe(true)
  })
})

describe('SettingsView', () => {
  beforeEach(() => {
    shell.on('list_installations', { installations: [], selectedPath: null })
    shell.on('read_technical_log', { level: 'standard', entries: [] })
  })

  it('saves the whole record on a theme click, also for the theme already chosen, and says so', async () => {
    const wrapper = await start('/settings', onboarded({ theme: 'dark', wowDirectories: ['/g'] }))
    expect(wrapper.find('[data-test="settings-saved"]').exists()).toBe(false)
    await wrapper.get('[data-theme="dark"]').trigger('click')
    await settle()
    expect(shell.callsOf('save_preferences')).toEqual([{ preferences: preferencesView(onboarded({ theme: 'dark',
      wowDirectories: ['/g'] })).preferences }])
    expect(wrapper.get('[data-test="settings-saved"]').text()).toBe('Settings saved.')
    await wrapper.get('[data-theme="light"]').trigger('click')
    await settle()
    expect(shell.callsOf('save_preferences')[1].preferences.theme).toBe('light')
    expect(wrapper.get('[data-theme="light"]').attributes('aria-pressed')).toBe('true')
  })

  it('a failed save shows the failure instead of the saved line and keeps the record', async () => {
    shell.fail('save_preferences', { code: 'STORAGE', messageKey: 'errors.storage' })
    const wrapper = await start('/settings', onboarded({ theme: 'dark' }))
    await wrapper.get('[data-theme="light"]').trigger('click')
    await settle()
    expect(wrapper.find('[data-test="settings-saved"]').exists()).toBe(false)
    expect(wrapper.get('[data-test="preferences-warning"]').text()).toBe(mounted.i18n.global.t('errors.storage'))
    expect(wrapper.get('[data-theme="dark"]').attributes('aria-pressed')).toBe('true')
  })

  it('moves the data folder to the trimmed path and shows a refusal by its text, keeping the field', async () => {
    shell.fail('change_data_directory', { code: 'IMPORT_PENDING', messageKey: 'import.pendingRecovery' })
    const wrapper = await start('/settings', onboarded())
    expect(wrapper.get('[data-test="data-directory"]').text()).toBe('/home/player/VarnwickData')
    const field = wrapper.get('[data-test="data-path"] input')
    await field.setValue('  /mnt/other  ')
    await wrapper.get('[data-test="data-location"] form').trigger('submit')
    await settle()
    expect(shell.callsOf('change_data_directory').map((c) => c.directory)).toEqual(['/mnt/other'])
    expect(field.element.value).toBe('  /mnt/other  ')
    expect(wrapper.get('[data-test="preferences-warning"]').text())
      .toBe(mounted.i18n.global.t('import.pendingRecovery'))
  })
})

describe('TechnicalLog', () => {
  const ENTRIES = [
    { createdMs: Date.UTC(2026, 0, 2, 3, 4, 5, 6), operation: 'scan', outcome: 'succeeded', durationMs: 1250, code: null },
    { createdMs: Date.UTC(2026, 0, 3, 3, 4, 5, 7), operation: 'export', outcome: 'failed', durationMs: null,
      code: 'DISK_FULL' },
  ]
  beforeEach(() => shell.on('list_installations', { installations: [], selectedPath: null }))

  it('shows the entries newest first, with "—" for a missing duration, and copies their lines', async () => {
    shell.on('read_technical_log', { level: 'standard', entries: ENTRIES })
    const writeText = vi.fn(() => Promise.resolve())
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true })
    const wrapper = await start('/settings', onboarded())
    const rows = wrapper.findAll('[data-test="log-row"]').map((r) => r.findAll('td').map((td) => td.text()))
    expect(rows.map((r) => r.slice(1))).toEqual([['Export', 'Failed DISK_FULL', '—'], ['Scan', 'Succeeded', '1,250 ms']])
    await wrapper.get('[data-test="log-copy"]').trigger('click')
    await settle()
    expect(writeText).toHaveBeenCalledWith('2026-01-03T03:04:05.007Z  export  failed  DISK_FULL\n' +
      '2026-01-02T03:04:05.006Z  scan  succeeded  1250 ms')
    expect(wrapper.get('[data-test="log-notice"]').text()).toBe('Log copied to the clipboard.')
  })

  it('cannot copy an empty log, and tells when the clipboard refuses', async () => {
    shell.on('read_technical_log', { level: 'errors', entries: [] })
    const wrapper = await start('/settings', onboarded())
    expect(wrapper.get('[data-test="log-copy"]').attributes('disabled')).toBeDefined()
    expect(wrapper.get('[data-test="technical-log"] table').text()).toContain('No entries yet.')
    shell.on('read_technical_log', { level: 'errors', entries: ENTRIES })
    await wrapper.get('[data-test="log-refresh"]').trigger('click')
    await settle()
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: () => Promise.reject(new Error('no')) },
      configurable: true })
    await wrapper.get('[data-test="log-copy"]').trigger('click')
    await settle()
    expect(wrapper.get('[data-test="log-error"]').text()).toBe('The log could not be copied to the clipboard.')
  })

  it('sets the level, then reads the log again', async () => {
    let level = 'errors'
    shell.on('read_technical_log', () => ({ level, entries: [] }))
    shell.on('set_technical_log_level', (args) => { level = args.level; return null })
    const wrapper = await start('/settings', onboarded())
    const select = wrapper.getComponent('[data-test="log-level"]')
    select.vm.$emit('update:modelValue', 'detailed')
    await settle()
    expect(shell.callsOf('set_technical_log_level')).toEqual([{ level: 'detailed' }])
    expect(shell.callsOf('read_technical_log')).toHaveLength(2)
    expect(select.props('modelValue')).toBe('detailed')
  })

  it('clears only with consent, and shows a refused clear by its text', async () => {
    shell.on('read_technical_log', { level: 'standard', entries: ENTRIES })
    shell.fail('clear_technical_log', { code: 'CONSENT_REQUIRED', messageKey: 'logs.confirmClear' })
    const wrapper = await start('/settings', onboarded())
    const clear = () => wrapper.get('[data-test="log-clear"]')
    expect(clear().attributes('disabled')).toBeDefined()
    await wrapper.get('[data-test="log-consent"]').setValue(true)
    await clear().trigger('click')
    await settle()
    expect(shell.callsOf('clear_technical_log')).toEqual([{ confirmed: true }])
    expect(wrapper.get('[data-test="log-error"]').text()).toBe('I authorize deletion of the technical log entries.')
    expect(wrapper.get('[data-test="log-consent"]').element.checked).toBe(true)
    shell.on('clear_technical_log', null)
    shell.on('read_technical_log', { level: 'standard', entries: [] })
    await clear().trigger('click')
    await settle()
    expect(wrapper.get('[data-test="log-notice"]').text()).toBe('Log cleared.')
    expect(wrapper.get('[data-test="log-consent"]').element.checked).toBe(false)
  })
})

describe('InstallationManager', () => {
  beforeEach(() => shell.on('read_technical_log', { level: 'standard', entries: [] }))

  it('lists each installation with its state; an unusable one cannot be chosen', async () => {
    shell.on('list_installations', { installations: [
      { path: '/g/_retail_', variant: 'retail', valid: true, available: true },
      { path: '/g/_classic_era_', variant: 'classic_era', valid: false, available: true },
      { path: '/gone/_retail_', variant: 'retail', valid: false, available: false },
    ], selectedPath: '/g/_retail_' })
    shell.on('scan_installation', { inventory: { ...fixtureInventory(), installation: { path: '/g/_retail_' } },
      processStatus: 'unknown' })
    const wrapper = await start('/settings', onboarded())
    const lines = wrapper.findAll('.installation-line')
    expect(texts(wrapper, '.installation-text')).toEqual(['Retail /g/_retail_',
      'Classic Era /g/_classic_era_ Not a valid installation', 'Retail /gone/_retail_ Folder not found'])
    const use = lines.map((l) => l.get('[data-test="use-installation"]'))
    expect(use.map((b) => b.text())).toEqual(['Selected', 'Use', 'Use'])
    expect(use.map((b) => b.attributes('disabled') !== undefined)).toEqual([false, true, true])
    await use[0].trigger('click')
    await settle()
    expect(shell.callsOf('select_installation')).toEqual([{ path: '/g/_retail_' }])
  })

  it('finds installations with discovery, tells when none was found, and adds the trimmed path unselected',
    async () => {
      shell.on('list_installations', { installations: [], selectedPath: null })
      shell.on('add_installation', { installations: [], selectedPath: null })
      const wrapper = await start('/settings', onboarded())
      expect(wrapper.get('[data-test="installation-manager"]').text())
        .toContain('Find installations automatically or add a game folder by hand.')
      await wrapper.get('[data-test="find-installations"]').trigger('click')
      await settle()
      expect(shell.callsOf('list_installations')).toEqual([{ discover: false }, { discover: true }])
      expect(wrapper.get('[data-test="scan-status"]').text()).toContain('No installations were found.')
      await wrapper.get('[data-test="installation-path"] input').setValue('  /games/wow  ')
      await wrapper.get('[data-test="add-installation"]').trigger('submit')
      await settle()
      expect(shell.callsOf('add_installation')).toEqual([{ path: '/games/wow', select: false }])
    })
})

describe('AddonsView', () => {
  it('without a valid installation shows only the installation list', async () => {
    shell.on('list_installations', { installations: [], selectedPath: null })
    const wrapper = await start('/addons', onboarded())
    expect(wrapper.find('[data-test="installation-manager"]').exists()).toBe(true)
    expect(wrapper.find('[data-test="addon-search"]').exists()).toBe(false)
    expect(wrapper.find('[data-test="scan-refresh"]').exists()).toBe(false)
  })

  it('shows titles in the page\'s language, versions, authors, groups and sizes', async () => {
    withInstallation()
    const wrapper = await start('/addons', onboarded({ language: 'fr' }))
    const unavailable = mounted.i18n.global.t('inventory.unavailable')
    const rows = wrapper.findAll('[data-addon]').map((r) => [r.get('.addon-title').text(),
      r.get('.addon-meta').text().replace(/\s+/g, ' '), ...r.findAll('td').slice(2).map((td) => td.text())])
    // A group of one module is not named.
    expect(rows).toEqual([
      ['Atlas (FR)', 'Mira · Groupe: Atlas', '3.2', '2 KiB'],
      ['Atlas_Options', `${unavailable} · Groupe: Atlas`, unavailable, '1023 B'],
      ['Broken', unavailable, unavailable, '1,5 KiB'],
    ])
  })

  it('finds an addon by its localized title, its folder or its author, and filters', async () => {
    withInstallation()
    const wrapper = await start('/addons', onboarded({ language: 'fr' }))
    const shown = () => wrapper.findAll('[data-addon]').map((r) => r.attributes('data-addon'))
    const search = wrapper.get('[data-test="addon-search"] input')
    for (const text of ['(FR)', 'ATLAS_opt', 'mira']) {
      await search.setValue(text)
      expect(shown()).toEqual(text === 'ATLAS_opt' ? ['Atlas_Options'] : ['Atlas'])
    }
    await search.setValue('nothing like it')
    expect(wrapper.get('[data-test="addons-empty"]').text()).toBe(mounted.i18n.global.t('inventory.noResults'))
    await search.setValue('')
    const filter = wrapper.getComponent('[data-test="addon-filter"]')
    const cases = { missing: ['Broken'], configured: ['Atlas'], modules: ['Atlas'], all: ['Atlas', 'Atlas_Options', 'Broken'] }
    for (const [name, ids] of Object.entries(cases)) {
      filter.vm.$emit('update:modelValue', name)
      await settle()
      expect(shown()).toEqual(ids)
    }
    filter.vm.$emit('update:modelValue', 'missing')
    await settle()
    const unavailable = mounted.i18n.global.t('inventory.unavailable')
    expect(wrapper.get('[data-addon="Broken"] [data-test="addon-version"]').text()).toBe(unavailable)
    expect(wrapper.get('[data-addon="Broken"] .addon-meta').text()).toBe(unavailable)
  })

  it('selects all shown addons and counts them; the selection forgets addons a new scan no longer has', async () => {
    withInstallation()
    const wrapper = await start('/addons', onboarded())
    await wrapper.get('[data-test="select-all"]').setValue(true)
    expect(wrapper.get('[data-test="addon-summary"]').text()).toMatch(/^3 addons shown · 3 selected/)
    const smaller = fixtureInventory()
    smaller.addons = smaller.addons.slice(0, 1)
    shell.on('scan_installation', { inventory: smaller, processStatus: 'not_running' })
    await wrapper.get('[data-test="scan-refresh"]').trigger('click')
    await settle()
    expect(wrapper.get('[data-test="addon-summary"]').text()).toMatch(/^1 addon shown · 1 selected/)
    expect(wrapper.get('[data-test="select-all"]').element.checked).toBe(true)
  })

  it('opens the detail of an addon with its terms, modules and configuration files, and follows a module', async () => {
    withInstallation()
    const wrapper = await start('/addons', onboarded())
    await wrapper.get('[data-addon="Atlas"] .addon-title').trigger('click')
    const detail = () => wrapper.get('[data-test="addon-detail"]')
    const terms = Object.fromEntries(detail().findAll('dt').map((dt) => [dt.text(), dt.element.nextElementSibling.textContent]))
    expect(terms).toMatchObject({ Folder: 'Atlas', files: '3', Dependencies: 'Core', 'Optional dependencies': 'None',
      SavedVariables: 'AtlasDB', SavedVariablesPerCharacter: 'None', Title: 'Atlas' })
    expect(detail().find('h4').text()).toBe('Atlas.toc ✓')
    expect(detail().get('[data-test="addon-modules"]').text()).toBe('Atlas_Options · shared name prefix')
    expect(detail().get('[data-test="addon-configurations"]').text())
      .toBe('WTF/Account/ALICE/SavedVariables/Atlas.lua · Account · 1 MiB')
    expect(wrapper.get('[data-addon="Atlas"]').classes()).toContain('addon-row--open')
    await detail().get('[data-test="addon-modules"] a').trigger('click')
    expect(detail().get('h2').text()).toBe('Atlas_Options')
    await button(detail(), 'Close').trigger('click')
    expect(wrapper.find('[data-test="addon-detail"]').exists()).toBe(false)
  })

  it('shows a TOC file\'s fields under their tags as TOC files spell them, the values without colour codes', async () => {
    const inventory = fixtureInventory()
    inventory.addons[0].tocs[0].fields = { title: ['|cff33ff99Atlas|r Maps'], 'title-dede': ['|cFF00FF00Karten|r', '|C0000000A'],
      'x-website': ['https://example.invalid/a|b'], notes: ['one', '||r two'] }
    withInstallation(inventory)
    const wrapper = await start('/addons', onboarded())
    await wrapper.get('[data-addon="Atlas"] .addon-title').trigger('click')
    const fields = wrapper.get('[data-test="addon-detail"] .toc-fields')
    expect(fields.findAll('dt').map((dt) => [dt.text(), dt.element.nextElementSibling.textContent])).toEqual([
      ['Title', 'Atlas Maps'], ['Title-deDE', 'Karten / |C0000000A'], ['X-Website', 'https://example.invalid/a|b'],
      ['Notes', 'one / | two']])
  })

  it('draws a long list a page at a time', async () => {
    const many = fixtureInventory()
    many.addons = Array.from({ length: 1200 }, (_, i) => addon(`Addon${String(i).padStart(4, '0')}`))
    withInstallation(many)
    const wrapper = await start('/addons', onboarded())
    expect(wrapper.get('[data-test="addon-summary"]').text()).toMatch(/^1,200 addons shown/)
    expect(wrapper.findAll('[data-addon]').length).toBeLessThan(1200)
  })

  it('draws the next rows once the mark after the list nears the window, where the page scrolls the list', async () => {
    const observers = []
    vi.stubGlobal('IntersectionObserver', class {
      constructor(callback) { this.callback = callback; observers.push(this) }
      observe(element) { this.element = element }
      unobserve() { this.element = null }
      disconnect() { this.element = null }
    })
    try {
      const many = fixtureInventory()
      many.addons = Array.from({ length: 400 }, (_, i) => addon(`Addon${String(i).padStart(4, '0')}`))
      withInstallation(many)
      const wrapper = await start('/addons', onboarded())
      const drawn = () => wrapper.findAll('[data-addon]').length
      const mark = observers.find((o) => o.element?.closest?.('[data-test="addon-table"]'))
      expect(mark).toBeDefined()
      const first = drawn()
      mark.callback([{ isIntersecting: false }])
      await settle()
      expect(drawn()).toBe(first)
      for (const _ of [1, 2, 3]) {
        mark.callback([{ isIntersecting: true }])
        await settle()
      }
      expect(first).toBeLessThan(400)
      expect(drawn()).toBe(400)
    } finally {
      vi.unstubAllGlobals()
    }
  })
})

describe('DashboardView', () => {
  it('shows the installation, its figures, profiles and settings files, and the five tools', async () => {
    withInstallation()
    shell.on('export_defaults', { suggestedPath: '/home/player/a.varnwick', lastExport: { destination: '/home/x.varnwick',
      createdMs: Date.UTC(2026, 5, 1, 12, 0), mode: 'full', manifestHash: 'a'.repeat(64), archiveBytes: 1, fileCount: 1 } })
    const wrapper = await start('/dashboard', onboarded())
    const card = wrapper.get('[data-test="installation-card"]')
    expect(card.get('h2').text()).toBe('Retail')
    expect(card.text()).toContain('Version 11.0.5')
    expect(texts(card, '[data-test="figures"] > div')).toEqual(['2 Addon groups', '1 Account', '2 Characters'])
    expect(card.text()).toContain('WoW is not running.')
    const profiles = wrapper.get('[data-test="dashboard-profiles"]')
    expect(profiles.get('strong').text()).toBe('ALICE')
    expect(profiles.findAll('ul ul li').map((li) => li.text())).toEqual(['Silvermoon: Hero, Mage', 'Empty: Not available'])
    expect(wrapper.get('[data-test="dashboard-configurations"] summary').text()).toBe('Settings files (2)')
    expect(wrapper.findAll('[data-test="dashboard-configurations"] li').map((li) => li.text().replace(/\s+/g, ' ')))
      .toEqual(['WTF/Account/ALICE/SavedVariables/Atlas.lua Account · Atlas', 'WTF/Config.wtf Installation · Shared settings'])
    expect(wrapper.findAll('[data-tool]').map((a) => a.attributes('href'))).toEqual(['/addons', '/export', '/import',
      '/compare', '/backups'])
    expect(wrapper.get('[data-test="last-export"]').text()).toMatch(/^Last export: .*2026.*\/home\/x\.varnwick$/)
    expect(wrapper.find('[data-test="installation-manager"]').exists()).toBe(false)
    expect(shell.callsOf('export_defaults')).toEqual([{}])
  })

  it('without a selection says so and offers the list; without export defaults leaves the last export away',
    async () => {
      shell.on('list_installations', { installations: [], selectedPath: null })
      // export_defaults has no handler: the bridge answers "not found".
      const wrapper = await start('/dashboard', onboarded())
      const card = wrapper.get('[data-test="installation-card"]')
      expect(card.get('h2').text()).toBe('No installation selected')
      expect(card.text()).toContain('Find installations automatically or add a game folder by hand.')
      expect(wrapper.find('[data-test="installation-manager"]').exists()).toBe(true)
      expect(wrapper.find('[data-test="last-export"]').exists()).toBe(false)
      expect(wrapper.find('[data-test="scan-refresh"]').exists()).toBe(false)
      expect(mounted.pinia.state.value.export.error).toEqual({ code: 'CONNECTION', messageKey: 'errors.connection' })
    })

  it('keeps the scan button disabled while a scan runs', async () => {
    withInstallation()
    const reply = deferred()
    shell.on('scan_installation', () => reply.promise)
    const wrapper = await start('/dashboard', onboarded())
    expect(wrapper.get('[data-test="scan-refresh"]').attributes('disabled')).toBeDefined()
    reply.resolve({ inventory: fixtureInventory(), processStatus: 'running' })
    await settle()
    expect(wrapper.get('[data-test="scan-refresh"]').attributes('disabled')).toBeUndefined()
    expect(wrapper.text()).toContain('WoW is running.')
  })
})
