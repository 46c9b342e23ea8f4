import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { deferred, settle } from '../testing/fakeShell.js'
import { CLASSIC, disabled, installViewShell, pick, RETAIL, startOnboarded, withInstallations }
  from '../testing/transferFixture.js'

const ARCHIVE = '/home/player/Varnwick-1.varnwick'
const addon = (name, status, sourceVersion = '1', destinationVersion = '1', versionDiffers = false) =>
  ({ name, sourceVersion, destinationVersion, status, versionDiffers })
const file = (source, destination, status, configuration) => ({ source, destination, status, configuration,
  sourceHash: source && 'a'.repeat(64), destinationHash: destination && 'b'.repeat(64) })
const REPORT = {
  files: [
    file('WTF/Config.wtf', 'WTF/Config.wtf', 'changed', true),
    file(null, 'WTF/Account/ALICE/SavedVariables/Old.lua', 'destination_only', true),
    file('Interface/AddOns/Atlas/Atlas.lua', null, 'source_only', false),
  ],
  addons: [addon('Atlas', 'changed', '2.0', '1.0', true), addon('Quartz', 'source_only', '1', null),
    addon('Bag', 'identical')],
  archiveMode: null,
}

let shell
let mounted
beforeEach(() => {
  shell = installViewShell()
  shell.on('compare_installations', REPORT)
})
afterEach(() => mounted?.wrapper.unmount())

const get = (wrapper, test) => wrapper.get(`[data-test="${test}"]`)
const exists = (wrapper, test) => wrapper.find(`[data-test="${test}"]`).exists()
const texts = (wrapper, css) => wrapper.findAll(css).map((e) => e.text().replace(/\s+/g, ' ').trim())
const model = (wrapper, test) => wrapper.getComponent(`[data-test="${test}"]`).props('modelValue')
const lastRequest = () => shell.callsOf('compare_installations').at(-1).request

async function open(options) {
  withInstallations(shell, options)
  mounted = await startOnboarded(shell, '/compare')
  await settle()
  return mounted.wrapper
}

async function run(wrapper) {
  await get(wrapper, 'compare-form').trigger('submit')
  await settle()
}

async function press(wrapper, container, value) {
  await get(wrapper, container).get(`[data-value="${value}"]`).trigger('click')
  await settle()
}

describe('CompareView', () => {
  it('compares the selected installation with the other one and lists addons with counts and badges', async () => {
    const wrapper = await open()
    expect([model(wrapper, 'compare-source'), model(wrapper, 'compare-destination')]).toEqual([RETAIL, CLASSIC])
    expect(exists(wrapper, 'workshop-status')).toBe(false)
    await run(wrapper)
    expect(lastRequest()).toMatchObject({ source: RETAIL, destination: CLASSIC, archive: false })
    expect(texts(wrapper, '[data-test="compare-counts"] > div'))
      .toEqual(['1 Only in source', '0 Only in destination', '1 Different', '1 Identical'])
    expect(wrapper.findAll('[data-addon]').map((row) => texts(row, 'th, td:not(:last-child), .status-badge, .compare-version')))
      .toEqual([['Atlas', '2.0', '1.0', 'Different', 'Different declared version'],
        ['Quartz', '1', '—', 'Only in source'], ['Bag', '1', '1', 'Identical']])
    expect(wrapper.get('[data-addon="Atlas"] .status-badge').classes()).toContain('status-badge--conflict')
    expect(wrapper.get('[data-addon="Bag"] .status-badge').classes()).not.toContain('status-badge--conflict')
    expect(get(wrapper, 'compare-category').get('[data-value="addons"]').attributes('aria-pressed')).toBe('true')
    expect(texts(wrapper, '[data-test="compare-pager"] .pager-text')).toEqual(['1 / 1 · 3'])
  })

  it('lists files per category, each with only the sides it has; the unverified count appears when used', async () => {
    shell.on('compare_installations', { ...REPORT, addons: [...REPORT.addons, addon('Ghost', 'unverified')],
      archiveMode: 'inventory' })
    const wrapper = await open()
    await run(wrapper)
    expect(get(wrapper, 'compare-note').text()).toContain('only contains an inventory')
    expect(wrapper.find('[data-status="unverified"]').text()).toBe('1 Unverified content')
    await press(wrapper, 'compare-category', 'settings')
    expect(wrapper.findAll('[data-file]').map((r) => r.attributes('data-file')))
      .toEqual(['WTF/Config.wtf', 'WTF/Account/ALICE/SavedVariables/Old.lua'])
    expect(wrapper.find('[data-status="unverified"]').exists()).toBe(false)
    const onlyDestination = wrapper.get('[data-file="WTF/Account/ALICE/SavedVariables/Old.lua"] dl')
    expect(onlyDestination.findAll('dt').map((d) => d.text())).toEqual(['Destination', 'Current hash'])
    await press(wrapper, 'compare-category', 'files')
    const onlySource = wrapper.get('[data-file="Interface/AddOns/Atlas/Atlas.lua"] dl')
    expect(onlySource.findAll('dt').map((d) => d.text())).toEqual(['Source', 'Source hash'])
  })

  it('offers "version" only for addons; a category switch resets the status filter; filters find rows', async () => {
    const wrapper = await open()
    await run(wrapper)
    const offered = () => wrapper.getComponent('[data-test="compare-filter-status"]').props('items').map((i) => i.value)
    expect(offered()).toEqual(['all', 'source_only', 'destination_only', 'changed', 'identical', 'unverified', 'version'])
    await pick(wrapper, '[data-test="compare-filter-status"]', 'version')
    expect(texts(wrapper, '[data-addon] th')).toEqual(['Atlas'])
    await press(wrapper, 'compare-category', 'settings')
    expect(model(wrapper, 'compare-filter-status')).toBe('all')
    expect(offered()).not.toContain('version')
    await get(wrapper, 'compare-filter-path').find('input').setValue('  OLD ')
    expect(wrapper.findAll('[data-file]')).toHaveLength(1)
    await get(wrapper, 'compare-filter-path').find('input').setValue('nothing like it')
    expect([exists(wrapper, 'no-matches'), exists(wrapper, 'compare-pager')]).toEqual([true, false])
  })

  it('pages 35 rows; 36 rows make two pages, and a filter change returns to the first', async () => {
    const many = Array.from({ length: 36 }, (_, i) => addon(`Addon${String(i).padStart(2, '0')}`, 'identical'))
    shell.on('compare_installations', { ...REPORT, addons: many })
    const wrapper = await open()
    await run(wrapper)
    expect(wrapper.findAll('[data-addon]')).toHaveLength(35)
    const next = get(wrapper, 'compare-pager').findAll('button')[1]
    await next.trigger('click')
    expect(texts(wrapper, '[data-addon] th')).toEqual(['Addon35'])
    expect(get(wrapper, 'compare-pager').text()).toContain('2 / 2 · 36')
    await get(wrapper, 'compare-filter-path').find('input').setValue('addon')
    expect(get(wrapper, 'compare-pager').text()).toContain('1 / 2')
  })

  it('the same installation on both sides is refused in the view; in archive mode any destination goes', async () => {
    const wrapper = await open()
    await pick(wrapper, '[data-test="compare-destination"]', RETAIL)
    expect(exists(wrapper, 'compare-distinct')).toBe(true)
    expect(disabled(get(wrapper, 'compare-run'))).toBe(true)
    await press(wrapper, 'compare-mode', 'archive')
    expect(exists(wrapper, 'compare-distinct')).toBe(false)
    expect(disabled(get(wrapper, 'compare-run'))).toBe(true) // no archive yet
    await get(wrapper, 'compare-archive').find('input').setValue(`  ${ARCHIVE} `)
    await run(wrapper)
    expect(lastRequest()).toMatchObject({ source: ARCHIVE, destination: RETAIL, archive: true })
  })

  it.each([
    ['the mode', async (w) => press(w, 'compare-mode', 'archive')],
    ['the source', async (w) => pick(w, '[data-test="compare-source"]', CLASSIC)],
    ['the destination', async (w) => pick(w, '[data-test="compare-destination"]', RETAIL)],
  ])('changing %s after a comparison removes the results', async (_, change) => {
    const wrapper = await open()
    await run(wrapper)
    expect(exists(wrapper, 'compare-results')).toBe(true)
    await change(wrapper)
    expect(exists(wrapper, 'compare-results')).toBe(false)
  })

  it('coming back restores the last archive comparison, its inputs and its results', async () => {
    const wrapper = await open()
    await press(wrapper, 'compare-mode', 'archive')
    await get(wrapper, 'compare-archive').find('input').setValue(ARCHIVE)
    await pick(wrapper, '[data-test="compare-destination"]', CLASSIC)
    await run(wrapper)
    await mounted.router.push('/dashboard')
    await settle()
    await mounted.router.push('/compare')
    await settle()
    await settle()
    expect(get(wrapper, 'compare-mode').get('[data-value="archive"]').attributes('aria-pressed')).toBe('true')
    expect(get(wrapper, 'compare-archive').find('input').element.value).toBe(ARCHIVE)
    expect(model(wrapper, 'compare-destination')).toBe(CLASSIC)
    expect(exists(wrapper, 'compare-results')).toBe(true)
  })

  it('shows the progress in the banner, cancels from it, and locks the form while it runs', async () => {
    const reply = deferred()
    shell.on('compare_installations', () => reply.promise)
    const wrapper = await open()
    await run(wrapper)
    const { operationId } = lastRequest()
    shell.emit('operation-progress', { operationId, stage: 'compare.hashing', completedFiles: 1200, totalFiles: 0,
      completedBytes: 0, totalBytes: 0, cancellable: true })
    await settle()
    const banner = get(wrapper, 'workshop-status')
    expect(banner.get('.progress-stage').text()).toBe('Comparing file contents…')
    expect(banner.get('.progress-count').text()).toBe('1,200 files')
    expect(banner.get('progress').attributes('value')).toBeUndefined()
    expect(disabled(get(wrapper, 'compare-run'))).toBe(true)
    expect(wrapper.getComponent('[data-test="compare-source"]').props('disabled')).toBe(true)
    await banner.get('button').trigger('click')
    expect(shell.callsOf('cancel_scan')).toEqual([{ operationId }])
    reply.reject({ code: 'CANCELLED', messageKey: 'scan.cancelled' })
    await settle()
    expect(get(wrapper, 'workshop-notice').text()).toBe('Operation cancelled.')
    expect(exists(wrapper, 'compare-results')).toBe(false)
  })

  it.each([
    [{ code: 'PARTIAL_INVENTORY', messageKey: 'export.partialInventory' }, 'export.partialInventory', null],
    [{ code: 'INVALID_ARCHIVE', messageKey: 'export.invalidArchive', context: 'manifest.json' }, 'export.invalidArchive',
      'manifest.json'],
  ])('a refused comparison (%o) is told in the banner with its context', async (failure, key, context) => {
    shell.fail('compare_installations', failure)
    const wrapper = await open()
    await run(wrapper)
    const alert = get(wrapper, 'workshop-error')
    expect(alert.text()).toContain(mounted.i18n.global.t(key))
    expect(alert.find('code').exists() ? alert.get('code').text() : null).toBe(context)
    expect(exists(wrapper, 'compare-results')).toBe(false)
  })

  it('a folder picked for the destination is added, selected and taken', async () => {
    const wrapper = await open()
    shell.on('browse_path', '/games/new/_retail_')
    let selectedPath = RETAIL
    const list = () => ({ installations: [{ path: RETAIL, variant: 'retail', valid: true, available: true },
      { path: CLASSIC, variant: 'classic', valid: true, available: true },
      { path: '/games/new/_retail_', variant: 'retail', valid: true, available: true }], selectedPath })
    shell.on('add_installation', ({ path }) => {
      selectedPath = path
      return list()
    })
    await wrapper.findAll('.browse-path button').at(1).trigger('click')
    await settle()
    await settle()
    expect(shell.callsOf('add_installation')).toEqual([{ path: '/games/new/_retail_', select: true }])
    expect(model(wrapper, 'compare-destination')).toBe('/games/new/_retail_')
    expect(model(wrapper, 'compare-source')).toBe(RETAIL)
  })
})
