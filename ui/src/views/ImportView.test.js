import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { deferred, settle } from '../testing/fakeShell.js'
import { CLASSIC, disabled, installViewShell, pick, RETAIL, startOnboarded, withInstallations }
  from '../testing/transferFixture.js'

const ARCHIVE = '/home/player/Varnwick-1.varnwick'
const file = (source, extra = {}) => ({ source, destination: source, size: 1536, sourceHash: 'a'.repeat(64),
  currentHash: null, currentSize: null, status: 'new', action: 'replace', write: true, ...extra })
const FILES = [
  file('WTF/Account/ALICE/SavedVariables/Atlas.lua', { status: 'conflict', currentHash: 'b'.repeat(64),
    currentSize: 2048, action: 'keep', write: false }),
  file('WTF/Account/ALICE/Silvermoon/Hero/layout-local.txt'),
  file('Interface/AddOns/Atlas/Atlas.toc', { status: 'same', action: 'skip', write: false, currentHash: 'a'.repeat(64),
    currentSize: 1536 }),
]
const analysis = (extra = {}, files = FILES) => ({ planId: 'import-3', summary: { files, writeCount: 1, backupCount: 0,
  totalBytes: 1536, sourceLabel: 'Retail', sourceVariant: 'retail', destinationVariant: 'retail', addons: ['Atlas'],
  relocated: false, processStatus: 'not_running', ...extra } })
const applied = (extra = {}) => ({ written: 1, backup: '/data/import-operations/17-1-0', stagingRetained: false,
  ...extra })
const PENDING = [{ id: '17-1-0', createdMs: Date.UTC(2026, 5, 1, 12, 0), root: RETAIL, fileCount: 2,
  files: ['WTF/Config.wtf', 'WTF/Account/ALICE/SavedVariables/Atlas.lua'] }]

let shell
let mounted
beforeEach(() => {
  shell = installViewShell()
})
afterEach(() => mounted?.wrapper.unmount())

const get = (wrapper, test) => wrapper.get(`[data-test="${test}"]`)
const exists = (wrapper, test) => wrapper.find(`[data-test="${test}"]`).exists()
const lastRequest = (command) => shell.callsOf(command).at(-1).request
// A full page is 50 rows, each with its own decision select: drawing two of them takes long on a
// loaded machine.
const FULL_PAGE = 90000
const rows = (wrapper) => wrapper.findAll('[data-source]').map((r) => r.attributes('data-source'))

async function open() {
  withInstallations(shell)
  mounted = await startOnboarded(shell, '/import')
  await settle()
  return mounted.wrapper
}

async function analyse(wrapper, answer = analysis()) {
  shell.on('analyze_import', answer)
  await get(wrapper, 'import-archive').find('input').setValue(ARCHIVE)
  await get(wrapper, 'import-analyze').trigger('click')
  await settle()
}

async function review(wrapper, answer = analysis()) {
  shell.on('analyze_import', answer)
  await get(wrapper, 'import-review').trigger('click')
  await settle()
}

const activeStep = (wrapper) => wrapper.findAll('[data-test="import-steps"] li')
  .map((li, i) => (li.classes('step--active') ? i + 1 : null)).filter(Boolean)

describe('ImportView', () => {
  it('takes the selected installation as destination, analyses, compares and imports after the review', async () => {
    const wrapper = await open()
    expect(wrapper.getComponent('[data-test="import-destination"]').props('modelValue')).toBe(RETAIL)
    expect(disabled(get(wrapper, 'import-analyze'))).toBe(true) // no archive yet
    expect(activeStep(wrapper)).toEqual([1])
    await analyse(wrapper)
    expect(lastRequest('analyze_import')).toMatchObject({ archive: ARCHIVE, destination: RETAIL,
      options: { mode: 'restore', selected: [], choices: [], mappings: [] } })
    expect(activeStep(wrapper)).toEqual([2])
    const comparison = get(wrapper, 'import-comparison')
    expect(comparison.get('.import-route').text()).toBe('Retail → Retail')
    expect(get(wrapper, 'import-counts').text().replace(/\s+/g, ' ')).toBe('3 files · 1 Addon')
    expect(wrapper.findAll('[data-test="row-status"]').map((b) => b.text())).toEqual(['Different', 'New', 'Identical'])
    expect(wrapper.findAll('[data-test="row-status"]')[0].classes()).toContain('status-badge--conflict')
    expect(wrapper.findAllComponents('[data-test="row-decision"]').map((s) => s.props('modelValue')))
      .toEqual(['keep', 'replace', 'skip'])
    const conflictRow = wrapper.get('[data-source="WTF/Account/ALICE/SavedVariables/Atlas.lua"] .file-cell')
    expect(conflictRow.get('summary').text()).toBe('WTF/Account/ALICE/SavedVariables/Atlas.lua · 1.5 KiB')
    expect(conflictRow.get('dl').text()).toContain('Current hash · 2 KiB')
    expect(wrapper.get('[data-source="WTF/Account/ALICE/Silvermoon/Hero/layout-local.txt"] dl').text())
      .not.toContain('Current hash')
    expect(exists(wrapper, 'import-confirm')).toBe(false)
    expect(document.activeElement).toBe(comparison.element)

    await review(wrapper)
    expect(activeStep(wrapper)).toEqual([3])
    const confirm = get(wrapper, 'import-confirm')
    expect(document.activeElement).toBe(confirm.element)
    expect(confirm.findAll('.summary-tiles > div').map((d) => d.text())).toEqual(['1File to write', '0Files to back up',
      '1.5 KiBOriginal size'])
    expect(get(wrapper, 'import-affected').findAll('li').map((li) => li.text()))
      .toEqual(['WTF/Account/ALICE/Silvermoon/Hero/layout-local.txt · New'])
    expect(disabled(get(wrapper, 'import-execute'))).toBe(true)
    await get(wrapper, 'import-consent').setValue(true)
    shell.on('run_import', applied({ stagingRetained: true }))
    await get(wrapper, 'import-execute').trigger('click')
    await settle()
    expect(lastRequest('run_import')).toMatchObject({ planId: 'import-3', confirmed: true })
    const result = get(wrapper, 'import-result')
    expect(result.get('h2').text()).toBe('Import verified')
    expect(get(wrapper, 'import-written').text()).toBe('1 file')
    expect(get(wrapper, 'import-backup').text()).toBe('/data/import-operations/17-1-0')
    expect(exists(wrapper, 'staging-retained')).toBe(true)
    expect(exists(wrapper, 'import-comparison')).toBe(false)
    expect(document.activeElement).toBe(result.element)
    await get(wrapper, 'import-again').trigger('click')
    await settle()
    expect(exists(wrapper, 'import-result')).toBe(false)
    expect(activeStep(wrapper)).toEqual([1])
  })

  it('sends each decision once, the latest last, and a changed decision hides the confirmation', async () => {
    const wrapper = await open()
    await analyse(wrapper)
    await review(wrapper)
    const decision = (i) => wrapper.findAllComponents('[data-test="row-decision"]')[i]
    decision(0).vm.$emit('update:modelValue', 'replace')
    await settle()
    expect(exists(wrapper, 'import-confirm')).toBe(false)
    expect(activeStep(wrapper)).toEqual([2])
    decision(2).vm.$emit('update:modelValue', 'replace')
    decision(0).vm.$emit('update:modelValue', 'skip')
    await settle()
    expect(decision(0).props('modelValue')).toBe('skip')
    await review(wrapper)
    expect(lastRequest('analyze_import').options.choices).toEqual([
      { path: 'Interface/AddOns/Atlas/Atlas.toc', action: 'replace' },
      { path: 'WTF/Account/ALICE/SavedVariables/Atlas.lua', action: 'skip' }])
    expect(exists(wrapper, 'import-confirm')).toBe(true)
  })

  it('maps profiles: a second mapping of one source replaces the first, and remove drops it', async () => {
    const wrapper = await open()
    await analyse(wrapper)
    const source = wrapper.getComponent('[data-test="mapping-source"]')
    expect(source.props('items')).toEqual([
      { value: 'WTF/Account/ALICE', title: 'ALICE' },
      { value: 'WTF/Account/ALICE/Silvermoon', title: 'ALICE/Silvermoon' },
      { value: 'WTF/Account/ALICE/Silvermoon/Hero', title: 'ALICE/Silvermoon/Hero' }])
    // The destination's own profiles are offered as it is the scanned installation.
    expect(wrapper.findAll('#import-profile-suggestions option').map((o) => o.attributes('value'))).toEqual([
      'WTF/Account/ALICE', 'WTF/Account/ALICE/Silvermoon', 'WTF/Account/ALICE/Silvermoon/Hero',
      'WTF/Account/ALICE/Silvermoon/Mage', 'WTF/Account/BOB', 'WTF/Account/BOB/Draenor'])
    const add = () => get(wrapper, 'mapping-add')
    expect(disabled(add())).toBe(true)
    await pick(wrapper, '[data-test="mapping-source"]', 'WTF/Account/ALICE/Silvermoon/Hero')
    await get(wrapper, 'mapping-destination').find('input').setValue('   ')
    expect(disabled(add())).toBe(true)
    for (const target of ['WTF/Account/BOB/Draenor/Old', ' WTF/Account/BOB/Draenor/Newhero ']) {
      await pick(wrapper, '[data-test="mapping-source"]', 'WTF/Account/ALICE/Silvermoon/Hero')
      await get(wrapper, 'mapping-destination').find('input').setValue(target)
      await add().trigger('submit')
      await settle()
      expect(source.props('modelValue')).toBe(null)
      expect(source.find('.v-field').classes()).not.toContain('v-field--dirty')
    }
    expect(wrapper.findAll('[data-test="mapping"]').map((m) => m.find('span').text()))
      .toEqual(['WTF/Account/ALICE/Silvermoon/Hero → WTF/Account/BOB/Draenor/Newhero'])
    expect(get(wrapper, 'import-mappings').get('summary').text()).toBe('Profile mappings (1)')
    await review(wrapper)
    expect(lastRequest('analyze_import').options.mappings).toEqual([
      { source: 'WTF/Account/ALICE/Silvermoon/Hero', destination: 'WTF/Account/BOB/Draenor/Newhero' }])
    await get(wrapper, 'mapping-remove').trigger('click')
    await settle()
    expect(wrapper.findAll('[data-test="mapping"]')).toHaveLength(0)
    expect(exists(wrapper, 'import-confirm')).toBe(false)
  })

  it('the profile picker asks for the destination and the chosen source profile', async () => {
    const wrapper = await open()
    await analyse(wrapper)
    shell.on('browse_path', 'WTF/Account/BOB/Draenor')
    const browse = () => get(wrapper, 'import-mappings').get('.browse-path button')
    expect(disabled(browse())).toBe(true)
    await pick(wrapper, '[data-test="mapping-source"]', 'WTF/Account/ALICE/Silvermoon')
    await browse().trigger('click')
    await settle()
    expect(shell.callsOf('browse_path').at(-1).request).toEqual({ kind: 'profile', title: 'Destination profile',
      current: '', installation: RETAIL, sourceProfile: 'WTF/Account/ALICE/Silvermoon' })
    expect(get(wrapper, 'mapping-destination').find('input').element.value).toBe('WTF/Account/BOB/Draenor')
  })

  it('in selective mode ticks rows, adds only the shown page\'s rows and clears the selection', async () => {
    const wrapper = await open()
    const many = Array.from({ length: 60 }, (_, i) => file(`WTF/Account/ALICE/SavedVariables/A${String(i).padStart(2, '0')}.lua`))
    const answer = analysis({}, [...many, file('Interface/AddOns/Atlas/Atlas.lua')])
    await analyse(wrapper, answer)
    expect(exists(wrapper, 'selection-bar')).toBe(false)
    await pick(wrapper, '[data-test="import-mode"]', 'selective')
    expect(rows(wrapper)).toHaveLength(50)
    // The check-box column is headed by a tick, its name read but not drawn; a path breaks only
    // after its separators.
    const head = wrapper.get('.import-table th.check-cell')
    expect([head.find('svg').exists(), head.get('.visually-hidden').text()]).toEqual([true, 'Selected'])
    expect(wrapper.get('[data-source="WTF/Account/ALICE/SavedVariables/A00.lua"] summary code').findAll('wbr'))
      .toHaveLength(4)
    expect(wrapper.get('[data-test="table-pager"] .pager-text').text()).toBe('1 / 2 · 61 files')
    await get(wrapper, 'filter-path').find('input').setValue('savedvariables')
    await wrapper.findAll('[data-test="table-pager"] button')[1].trigger('click')
    await settle()
    expect(rows(wrapper)).toHaveLength(10)
    await wrapper.findAll('[data-test="row-select"]')[9].setValue(true)
    await get(wrapper, 'select-visible').trigger('click')
    await settle()
    expect(get(wrapper, 'selected-count').text()).toBe('10 Selected')
    await review(wrapper, answer)
    expect(lastRequest('analyze_import').options).toMatchObject({ mode: 'selective',
      selected: ['WTF/Account/ALICE/SavedVariables/A59.lua',
        ...many.slice(50, 59).map((f) => f.source)] })
    // A filter change goes back to the first page.
    await wrapper.findAll('[data-test="table-pager"] button')[1].trigger('click')
    await settle()
    expect(wrapper.get('[data-test="table-pager"] .pager-text').text()).toBe('2 / 2 · 60 files')
    await get(wrapper, 'filter-path').find('input').setValue('savedvariables/a0')
    expect(wrapper.get('[data-test="table-pager"] .pager-text').text()).toBe('1 / 1 · 10 files')
    await get(wrapper, 'clear-selection').trigger('click')
    await settle()
    expect(get(wrapper, 'selected-count').text()).toBe('0 Selected')
  }, FULL_PAGE)

  it('tells when no row passes the filters; status and category filters narrow the table', async () => {
    const wrapper = await open()
    await analyse(wrapper)
    await pick(wrapper, '[data-test="filter-status"]', 'conflict')
    expect(rows(wrapper)).toEqual(['WTF/Account/ALICE/SavedVariables/Atlas.lua'])
    await pick(wrapper, '[data-test="filter-category"]', 'addons')
    expect(rows(wrapper)).toEqual([])
    expect(get(wrapper, 'no-matches').text()).toBe('No files match the filters.')
  })

  it.each([
    ['editing the archive', (w) => w.get('[data-test="import-archive"] input').setValue('/other.varnwick')],
    ['switching the destination', (w) => pick(w, '[data-test="import-destination"]', CLASSIC)],
  ])('%s discards the analysis, the review, the options and the consent', async (_, change) => {
    const wrapper = await open()
    await analyse(wrapper)
    await pick(wrapper, '[data-test="import-mode"]', 'compare')
    await review(wrapper)
    await get(wrapper, 'import-consent').setValue(true)
    await change(wrapper)
    await settle()
    expect(exists(wrapper, 'import-comparison')).toBe(false)
    expect(mounted.pinia.state.value.import.options).toEqual({ mode: 'restore', selected: [], choices: [], mappings: [] })
  })

  it('switching the destination selects and scans that installation', async () => {
    const wrapper = await open()
    await pick(wrapper, '[data-test="import-destination"]', CLASSIC)
    await settle()
    expect(shell.callsOf('select_installation')).toEqual([{ path: CLASSIC }])
    expect(shell.callsOf('scan_installation').at(-1).path).toBe(CLASSIC)
  })

  it.each([
    [{ writeCount: 0 }, null],
    [{ processStatus: 'running' }, 'Close World of Warcraft in the destination installation, then analyze again.'],
    [{ processStatus: 'unknown' }, 'The game process could not be checked safely. Import is blocked. Close World of Warcraft and retry.'],
  ])('a review with %o keeps the import button disabled even with consent', async (extra, warning) => {
    const wrapper = await open()
    await analyse(wrapper)
    await review(wrapper, analysis(extra))
    await get(wrapper, 'import-consent').setValue(true)
    expect(disabled(get(wrapper, 'import-execute'))).toBe(true)
    expect(exists(wrapper, 'process-warning') ? get(wrapper, 'process-warning').text() : null).toBe(warning)
  })

  it('warns of another game variant and of relocated profiles', async () => {
    const wrapper = await open()
    await analyse(wrapper)
    await review(wrapper, analysis({ sourceVariant: 'classic', relocated: true }))
    expect(get(wrapper, 'variant-warning').text()).toContain('different game variants')
    expect(get(wrapper, 'relocation-warning').text()).toContain('Only folders move.')
  })

  it('pages the affected files by 50', async () => {
    const wrapper = await open()
    const many = Array.from({ length: 51 }, (_, i) => file(`WTF/f${i}.txt`))
    await analyse(wrapper, analysis({}, many))
    await review(wrapper, analysis({ writeCount: 51 }, many))
    const affected = get(wrapper, 'import-affected')
    expect(affected.findAll('li')).toHaveLength(50)
    await affected.findAll('.pager button')[1].trigger('click')
    await settle()
    expect(affected.findAll('li').map((li) => li.text())).toEqual(['WTF/f50.txt · New'])
  }, FULL_PAGE)

  it('with a pending recovery keeps analysing and importing closed until the recovery succeeds', async () => {
    shell.on('import_recoveries', PENDING)
    const wrapper = await open()
    const card = wrapper.get('[data-recovery="17-1-0"]')
    expect(card.text()).toContain(RETAIL)
    expect(card.text()).toMatch(/Jun 1, 2026/)
    expect(card.get('summary').text()).toBe('2 files')
    await get(wrapper, 'import-archive').find('input').setValue(ARCHIVE)
    expect(disabled(get(wrapper, 'import-analyze'))).toBe(true)
    expect(get(wrapper, 'pending-recovery').get('a').attributes('href')).toBe('/import')
    expect(disabled(get(wrapper, 'recover'))).toBe(true)
    await get(wrapper, 'recover-consent').setValue(true)
    shell.on('recover_import', null)
    shell.on('import_recoveries', [])
    await get(wrapper, 'recover').trigger('click')
    await settle()
    expect(lastRequest('recover_import')).toMatchObject({ id: '17-1-0', confirmed: true })
    expect(exists(wrapper, 'import-recoveries')).toBe(false)
    expect(exists(wrapper, 'pending-recovery')).toBe(false)
    expect(get(wrapper, 'import-recovered').text()).toBe('Originals recovered')
    expect(document.activeElement).toBe(get(wrapper, 'import-recovered').element)
    expect(disabled(get(wrapper, 'import-analyze'))).toBe(false)
  })

  it('a refused recovery shows its error and keeps the card', async () => {
    shell.on('import_recoveries', PENDING)
    const wrapper = await open()
    await get(wrapper, 'recover-consent').setValue(true)
    shell.fail('recover_import', { code: 'IMPORT_FAILED', messageKey: 'import.recoveryConflict',
      context: 'WTF/Config.wtf' })
    await get(wrapper, 'recover').trigger('click')
    await settle()
    expect(get(wrapper, 'import-error').text().replace(/\s+/g, ' '))
      .toBe('A destination file has changed since import. Recovery stopped to preserve it. WTF/Config.wtf')
    expect(exists(wrapper, 'import-recoveries')).toBe(true)
    expect(exists(wrapper, 'import-recovered')).toBe(false)
    expect(document.activeElement).toBe(get(wrapper, 'import-status').element)
  })
})

describe('ImportStatus', () => {
  // An analysis that waits for its answer, and its operation id.
  async function analysisRunning(wrapper) {
    const reply = deferred()
    shell.on('analyze_import', () => reply.promise)
    await get(wrapper, 'import-archive').find('input').setValue(ARCHIVE)
    await get(wrapper, 'import-analyze').trigger('click')
    await settle()
    return { reply, id: lastRequest('analyze_import').operationId }
  }

  const report = (extra) => ({ operationId: null, stage: 'import.analyzing', completedBytes: 0, totalBytes: 0,
    completedFiles: 0, totalFiles: 0, cancellable: true, ...extra })

  it.each([
    [report({}), 'Verifying archive and comparing files…', '', null, null],
    [report({ stage: 'import.backingUp', completedFiles: 2, totalFiles: 5 }), 'Backing up originals…', '2 / 5 files',
      '5', '2'],
    [report({ stage: 'import.staging', completedFiles: 2, totalFiles: 5, completedBytes: 100, totalBytes: 400 }),
      'Preparing verified files…', '2 / 5 files', '400', '100'],
    [report({ stage: 'import.backingUp', completedFiles: 0, totalFiles: 1 }), 'Backing up originals…', '0 / 1 file',
      '1', '0'],
  ])('shows a report\'s stage, count and bar', async (payload, stage, count, max, value) => {
    const wrapper = await open()
    const { reply, id } = await analysisRunning(wrapper)
    shell.emit('operation-progress', { ...payload, operationId: id })
    await settle()
    const banner = get(wrapper, 'import-status')
    expect(banner.get('.progress-stage').text()).toBe(stage)
    expect(banner.find('.progress-count').exists() ? banner.get('.progress-count').text() : '').toBe(count)
    expect(banner.get('progress').attributes('max') ?? null).toBe(max)
    expect(banner.get('progress').attributes('value') ?? null).toBe(value)
    reply.resolve(analysis())
    await settle()
  })

  it('translates a context that is a message key and shows another raw; cancellations on the import route only',
    async () => {
      const wrapper = await open()
      await analyse(wrapper)
      await review(wrapper)
      await get(wrapper, 'import-consent').setValue(true)
      shell.fail('run_import', { code: 'IMPORT_ROLLED_BACK', messageKey: 'import.rolledBack',
        context: 'import.verifyFailed' })
      await get(wrapper, 'import-execute').trigger('click')
      await settle()
      expect(get(wrapper, 'import-error').get('code').text())
        .toBe('Verification failed. Check the recovery status before continuing.')
      expect(exists(wrapper, 'import-comparison')).toBe(false) // the plan is used up
      await analyse(wrapper)
      await review(wrapper)
      await get(wrapper, 'import-consent').setValue(true)
      shell.fail('run_import', { code: 'IMPORT_FAILED', messageKey: 'import.recoveryRequired',
        context: '1700000000000-42-0' })
      shell.on('import_recoveries', PENDING)
      await get(wrapper, 'import-execute').trigger('click')
      await settle()
      expect(get(wrapper, 'import-error').get('code').text()).toBe('1700000000000-42-0')

      await mounted.router.push('/dashboard')
      await settle()
      // Elsewhere only the pending recovery shows, as a link to the import view.
      expect(exists(wrapper, 'import-error')).toBe(false)
      await get(wrapper, 'pending-recovery').get('a').trigger('click')
      await settle()
      expect(mounted.router.currentRoute.value.path).toBe('/import')
    })

  it('a cancelled analysis says so; a step that cannot be stopped disables the cancel button', async () => {
    const wrapper = await open()
    const { reply, id } = await analysisRunning(wrapper)
    const cancel = () => get(wrapper, 'import-status').get('.progress-row .v-btn')
    shell.emit('operation-progress', report({ operationId: id, stage: 'import.applying', cancellable: false }))
    await settle()
    expect(disabled(cancel())).toBe(true)
    shell.emit('operation-progress', report({ operationId: id }))
    await settle()
    await cancel().trigger('click')
    expect(shell.callsOf('cancel_scan')).toEqual([{ operationId: id }])
    reply.reject({ code: 'CANCELLED', messageKey: 'export.cancelled' })
    await settle()
    expect(get(wrapper, 'import-status').text()).toBe('Import preparation cancelled. No game files were changed.')
  })

  it('the shell asks for the pending recoveries at start and shows the banner on the dashboard', async () => {
    shell.on('import_recoveries', PENDING)
    withInstallations(shell)
    mounted = await startOnboarded(shell, '/dashboard')
    expect(shell.callsOf('import_recoveries')).toEqual([{}])
    expect(get(mounted.wrapper, 'pending-recovery').text()).toBe(
      'An interrupted operation needs recovery. Open Import to review it.')
  })
})
