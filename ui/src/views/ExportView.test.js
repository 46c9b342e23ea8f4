import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { deferred, installFakeShell, preferencesView, settle } from '../testing/fakeShell.js'
import { CLASSIC, disabled, pick, RETAIL, startOnboarded, withInstallations } from '../testing/transferFixture.js'

const SUGGESTED = '/home/player/VarnwickData/Varnwick-1700000000000.varnwick'
const preview = (extra = {}) => ({ planId: 'export-7', summary: { mode: 'full', fileCount: 1234, totalBytes: 1300000,
  addonIds: ['Atlas', 'Atlas_Options'], sharedConfigurations: [] }, processStatus: 'not_running', partialFiles: 0,
...extra })
const outcome = (extra = {}) => ({ archive: { path: '/home/player/out.varnwick', manifestHash: 'f'.repeat(64),
  originalBytes: 1300000, archiveBytes: 921600, fileCount: 1234, createdMs: 1 }, historyRecorded: true,
warningKeys: [], ...extra })

let shell
let mounted
beforeEach(() => {
  shell = installFakeShell()
  shell.on('save_preferences', ({ preferences }) => preferencesView(preferences))
  shell.on('export_defaults', { suggestedPath: SUGGESTED, lastExport: null })
  shell.on('cancel_scan', null)
})
afterEach(() => mounted?.wrapper.unmount())

const open = async () => {
  mounted = await startOnboarded(shell, '/export')
  return mounted.wrapper
}
const get = (wrapper, test) => wrapper.get(`[data-test="${test}"]`)
const tick = async (wrapper, selector, on = true) => {
  await wrapper.get(selector).setValue(on)
  await settle()
}
const boxes = (wrapper, test) => wrapper.findAll(`[data-test="${test}"] label.consent`)
const lastRequest = (command) => shell.callsOf(command).at(-1).request

async function review(wrapper, answer = preview()) {
  shell.on('prepare_export', answer)
  await get(wrapper, 'export-review').trigger('click')
  await settle()
}

describe('ExportView', () => {
  it('without a valid selected installation shows the heading and the installation list only', async () => {
    shell.on('list_installations', { installations: [], selectedPath: null })
    const wrapper = await open()
    expect(wrapper.get('h1').text()).toBe('Export')
    expect(wrapper.get('.view-tag').text()).toBe('Stays on this device')
    expect(wrapper.find('[data-test="installation-manager"]').exists()).toBe(true)
    expect(wrapper.find('.mode-cards').exists()).toBe(false)
    expect(wrapper.find('[data-test="export-destination"]').exists()).toBe(false)
  })

  it('offers the valid installations, starts on the suggested path in full mode and shows no selection panel',
    async () => {
      withInstallations(shell)
      const wrapper = await open()
      const select = wrapper.getComponent('[data-test="export-installation"]')
      expect(select.props('items')).toEqual([
        { value: RETAIL, title: `Retail — ${RETAIL}` }, { value: CLASSIC, title: `Classic — ${CLASSIC}` }])
      expect(get(wrapper, 'export-destination-path').find('input').element.value).toBe(SUGGESTED)
      expect(wrapper.findAll('.mode-card').map((c) => [c.attributes('data-mode'), c.attributes('aria-pressed')]))
        .toEqual([['full', 'true'], ['selective', 'false'], ['inventory', 'false']])
      expect(wrapper.find('[data-test="export-selection"]').exists()).toBe(false)
    })

  it('sends a selective review with every key, the profiles in inventory order, then shows the summary',
    async () => {
      withInstallations(shell)
      const wrapper = await open()
      await wrapper.get('[data-mode="selective"]').trigger('click')
      expect(boxes(wrapper, 'export-groups').map((l) => l.text())).toEqual(['Atlas (2)'])
      expect(boxes(wrapper, 'export-profiles').map((l) => l.text())).toEqual(['ALICE · whole account',
        'BOB · whole account', 'ALICE / Silvermoon', 'ALICE / Silvermoon / Hero', 'ALICE / Silvermoon / Mage',
        'BOB / Draenor'])
      const profiles = wrapper.findAll('[data-test="export-profiles"] input')
      // Ticked out of order: the request follows the inventory.
      for (const i of [4, 2, 1]) await profiles[i].setValue(true)
      await wrapper.findAll('[data-test="export-groups"] input')[0].setValue(true)
      await wrapper.findAll('[data-test="export-addons"] input')[1].setValue(true)
      await wrapper.findAll('[data-test="export-configurations"] input')[1].setValue(true)
      await tick(wrapper, '[data-test="export-associated"]', false)
      await tick(wrapper, '[data-test="export-shared"]', true)
      await get(wrapper, 'export-destination-path').find('input').setValue('  /home/player/mine.varnwick ')
      await review(wrapper, preview({ summary: { ...preview().summary, sharedConfigurations: ['WTF/Config.wtf'] } }))
      expect(lastRequest('prepare_export')).toEqual({
        path: RETAIL,
        destination: '/home/player/mine.varnwick',
        selection: { mode: 'selective', groupIds: ['Atlas'], addonIds: ['Atlas_Options'], accounts: ['BOB'],
          profiles: [{ account: 'ALICE', realm: 'Silvermoon', character: null },
            { account: 'ALICE', realm: 'Silvermoon', character: 'Mage' }],
          configurationPaths: ['WTF/Config.wtf'], includeAssociated: false, includeShared: true },
        operationId: expect.any(String),
      })
      const summary = get(wrapper, 'export-preview')
      expect(summary.findAll('.summary-tiles > div').map((d) => d.text())).toEqual(['1,234files', '1.24 MiBOriginal size',
        '2Addons'])
      expect(get(wrapper, 'export-shared-list').text()).toContain('Shared settings included (1)')
      expect(get(wrapper, 'export-shared-list').text()).toContain('WTF/Config.wtf')
      expect(wrapper.find('[data-test="export-partials"]').exists()).toBe(false)
      expect(document.activeElement).toBe(summary.element)
    })

  it('a full or inventory review still sends the lists ticked in selective mode', async () => {
    withInstallations(shell)
    const wrapper = await open()
    await wrapper.get('[data-mode="selective"]').trigger('click')
    await wrapper.findAll('[data-test="export-groups"] input')[0].setValue(true)
    await wrapper.get('[data-mode="inventory"]').trigger('click')
    await review(wrapper)
    expect(lastRequest('prepare_export').selection).toMatchObject({ mode: 'inventory', groupIds: ['Atlas'] })
    expect(get(wrapper, 'export-preview').text()).toContain('This file only contains listings and metadata')
  })

  it.each([
    ['running', ['export-running', 'export-privacy'], false],
    ['unknown', ['export-privacy'], true],
    ['not_running', ['export-privacy'], false],
  ])('with the game %s the create button waits for %o; the unknown state warns', async (status, needed, warns) => {
    withInstallations(shell)
    const wrapper = await open()
    await review(wrapper, preview({ processStatus: status }))
    const create = () => get(wrapper, 'export-create')
    expect(wrapper.findAll('.acknowledgements input').map((i) => i.attributes('data-test'))).toEqual(needed)
    expect(wrapper.find('[data-test="export-process-unknown"]').exists()).toBe(warns)
    for (const box of needed) {
      expect(disabled(create())).toBe(true)
      await tick(wrapper, `[data-test="${box}"]`)
    }
    expect(disabled(create())).toBe(false)
    shell.on('run_export', outcome())
    await create().trigger('click')
    await settle()
    expect(lastRequest('run_export')).toMatchObject({ planId: 'export-7', privacyAcknowledged: true,
      wowRunningAcknowledged: status === 'running' })
  })

  it('warns of partial files in the destination folder', async () => {
    withInstallations(shell)
    const wrapper = await open()
    await review(wrapper, preview({ partialFiles: 2 }))
    expect(get(wrapper, 'export-partials').text()).toContain('.partial files')
  })

  it('shows the verified archive with its warnings, names issues in the heading, and starts again', async () => {
    withInstallations(shell)
    const wrapper = await open()
    await review(wrapper)
    await tick(wrapper, '[data-test="export-privacy"]')
    shell.on('run_export', outcome({ historyRecorded: false, warningKeys: ['export.historyFailed', 'process.unknown'] }))
    shell.on('export_defaults', { suggestedPath: '/home/player/VarnwickData/Varnwick-2.varnwick', lastExport: null })
    await get(wrapper, 'export-create').trigger('click')
    await settle()
    const result = get(wrapper, 'export-result')
    expect(result.get('h2').text()).toBe('File verified, operation has issues')
    expect(get(wrapper, 'export-archive-path').text()).toBe('/home/player/out.varnwick')
    expect(get(wrapper, 'export-archive-size').text().replace(/\s+/g, ' ')).toBe('1,234 files · 900 KiB')
    expect(result.get('details').text()).toBe(`BLAKE3${'f'.repeat(64)}`)
    expect(wrapper.findAll('[data-test="export-warning"]').map((p) => p.text())).toEqual([
      'The file is verified, but its history record could not be saved.', 'Could not determine whether WoW is running.'])
    expect(wrapper.find('[data-test="export-preview"]').exists()).toBe(false)
    expect(document.activeElement).toBe(result.element)
    await get(wrapper, 'export-again').trigger('click')
    await settle()
    expect(wrapper.find('[data-test="export-result"]').exists()).toBe(false)
    expect(get(wrapper, 'export-destination-path').find('input').element.value)
      .toBe('/home/player/VarnwickData/Varnwick-2.varnwick')
  })

  it.each([
    ['the mode', (w) => w.get('[data-mode="inventory"]').trigger('click')],
    ['an option', async (w) => {
      await w.get('[data-mode="selective"]').trigger('click')
      await w.get('[data-test="export-shared"]').setValue(true)
    }],
    ['the destination', (w) => w.get('[data-test="export-destination-path"] input').setValue('/x/y.varnwick')],
  ])('changing %s after a review removes the summary and both acknowledgements', async (_, change) => {
    withInstallations(shell)
    const wrapper = await open()
    await review(wrapper, preview({ processStatus: 'running' }))
    await tick(wrapper, '[data-test="export-privacy"]')
    await tick(wrapper, '[data-test="export-running"]')
    await change(wrapper)
    await settle()
    expect(wrapper.find('[data-test="export-preview"]').exists()).toBe(false)
    await review(wrapper, preview({ processStatus: 'running' }))
    expect(wrapper.findAll('.acknowledgements input').map((i) => i.element.checked)).toEqual([false, false])
    expect(disabled(get(wrapper, 'export-create'))).toBe(true)
  })

  it('changing the installation empties every ticked list', async () => {
    withInstallations(shell)
    const wrapper = await open()
    await wrapper.get('[data-mode="selective"]').trigger('click')
    await wrapper.findAll('[data-test="export-groups"] input')[0].setValue(true)
    await wrapper.findAll('[data-test="export-profiles"] input')[2].setValue(true)
    await pick(wrapper, '[data-test="export-installation"]', CLASSIC)
    await settle()
    expect(shell.callsOf('select_installation')).toEqual([{ path: CLASSIC }])
    await review(wrapper)
    expect(lastRequest('prepare_export')).toMatchObject({ path: CLASSIC,
      selection: { groupIds: [], addonIds: [], accounts: [], profiles: [], configurationPaths: [] } })
  })

  it('coming back with the same installation restores the form and the summary; with another, the suggested path',
    async () => {
      withInstallations(shell)
      const wrapper = await open()
      await wrapper.get('[data-mode="selective"]').trigger('click')
      await wrapper.findAll('[data-test="export-profiles"] input')[3].setValue(true)
      await get(wrapper, 'export-destination-path').find('input').setValue('/home/player/kept.varnwick')
      await review(wrapper)
      await mounted.router.push('/dashboard')
      await settle()
      await mounted.router.push('/export')
      await settle()
      expect(wrapper.get('[data-mode="selective"]').attributes('aria-pressed')).toBe('true')
      expect(wrapper.findAll('[data-test="export-profiles"] input').map((i) => i.element.checked))
        .toEqual([false, false, false, true, false, false])
      expect(get(wrapper, 'export-destination-path').find('input').element.value).toBe('/home/player/kept.varnwick')
      expect(wrapper.find('[data-test="export-preview"]').exists()).toBe(true)
      // The restored form is not an edit: the summary stays and no second review went out.
      expect(shell.callsOf('prepare_export')).toHaveLength(1)

      await mounted.router.push('/dashboard')
      await settle()
      await mounted.pinia._s.get('inventory').choose(CLASSIC)
      await mounted.router.push('/export')
      await settle()
      expect(wrapper.find('[data-test="export-preview"]').exists()).toBe(false)
      expect(wrapper.get('[data-mode="full"]').attributes('aria-pressed')).toBe('true')
      expect(get(wrapper, 'export-destination-path').find('input').element.value).toBe(SUGGESTED)
    })

  it('keeps a held result when coming back with another installation selected', async () => {
    withInstallations(shell)
    const wrapper = await open()
    await review(wrapper)
    await tick(wrapper, '[data-test="export-privacy"]')
    shell.on('run_export', outcome())
    await get(wrapper, 'export-create').trigger('click')
    await settle()
    await mounted.router.push('/dashboard')
    await settle()
    await mounted.pinia._s.get('inventory').choose(CLASSIC)
    await mounted.router.push('/export')
    await settle()
    expect(wrapper.find('[data-test="export-result"]').exists()).toBe(true)
  })

  it('locks every control while a review runs, and the review button while the destination is blank', async () => {
    withInstallations(shell)
    const wrapper = await open()
    await get(wrapper, 'export-destination-path').find('input').setValue('   ')
    expect(disabled(get(wrapper, 'export-review'))).toBe(true)
    await get(wrapper, 'export-destination-path').find('input').setValue('/a/b.varnwick')
    const reply = deferred()
    shell.on('prepare_export', () => reply.promise)
    await get(wrapper, 'export-review').trigger('click')
    await settle()
    expect(wrapper.findAll('.mode-card').every(disabled)).toBe(true)
    expect(disabled(get(wrapper, 'export-review'))).toBe(true)
    expect(disabled(get(wrapper, 'export-rescan'))).toBe(true)
    reply.resolve(preview())
    await settle()
    expect(wrapper.findAll('.mode-card').some(disabled)).toBe(false)
  })
})

describe('ExportStatus', () => {
  const report = (extra) => ({ operationId: null, stage: 'export.preparing', completedBytes: 0, totalBytes: 0,
    completedFiles: 0, totalFiles: 0, cancellable: true, ...extra })

  async function running(wrapper) {
    const reply = deferred()
    shell.on('prepare_export', () => reply.promise)
    await get(wrapper, 'export-review').trigger('click')
    await settle()
    return { reply, id: lastRequest('prepare_export').operationId }
  }

  it.each([
    [report({ completedFiles: 12 }), 'Preparing selection…', '12 / — files', null, ''],
    [report({ completedFiles: 1 }), 'Preparing selection…', '1 / — file', null, ''],
    [report({ stage: 'export.hashing', completedFiles: 1, totalFiles: 3, completedBytes: 1, totalBytes: 3 }),
      'Calculating hashes…', '1 / 3 files', '3', '33 %'],
    [report({ stage: 'export.compressing', completedFiles: 3, totalFiles: 8, completedBytes: 2047, totalBytes: 2048 }),
      'Compressing files…', '3 / 8 files', '2048', '99 %'],
    [report({ stage: 'export.hashing', completedFiles: 0, totalFiles: 0, completedBytes: 5, totalBytes: 0 }),
      'Calculating hashes…', '', null, ''],
  ])('shows a report\'s stage, count and bar', async (payload, stage, count, max, share) => {
    withInstallations(shell)
    const wrapper = await open()
    const { reply, id } = await running(wrapper)
    expect(get(wrapper, 'export-status').find('.progress-stage').text()).toBe('Preparing selection…')
    shell.emit('operation-progress', { ...payload, operationId: id })
    await settle()
    const banner = get(wrapper, 'export-status')
    expect(banner.get('.progress-stage').text()).toBe(stage)
    expect(banner.find('.progress-count').exists() ? banner.get('.progress-count').text() : '').toBe(count)
    expect(banner.get('progress').attributes('max') ?? null).toBe(max)
    expect(banner.find('.progress-share').exists() ? banner.get('.progress-share').text() : '').toBe(share)
    reply.resolve(preview())
    await settle()
  })

  it('cancels a running review, but not a step that cannot be stopped, and tells it was cancelled', async () => {
    withInstallations(shell)
    const wrapper = await open()
    const { reply, id } = await running(wrapper)
    const cancel = () => get(wrapper, 'export-status').get('.progress-row .v-btn')
    shell.emit('operation-progress', report({ operationId: id, stage: 'export.publishing', cancellable: false }))
    await settle()
    expect(disabled(cancel())).toBe(true)
    shell.emit('operation-progress', report({ operationId: id }))
    await settle()
    await cancel().trigger('click')
    await settle()
    expect(shell.callsOf('cancel_scan')).toEqual([{ operationId: id }])
    reply.reject({ code: 'CANCELLED', messageKey: 'export.cancelled' })
    await settle()
    expect(get(wrapper, 'export-status').text()).toBe('Export cancelled.')
  })

  it('shows an error by its text with its context raw, on the export route only', async () => {
    withInstallations(shell)
    const wrapper = await open()
    shell.fail('prepare_export', { code: 'SOURCE_READ', messageKey: 'export.sourceRead', context: 'WTF/Config.wtf' })
    await get(wrapper, 'export-review').trigger('click')
    await settle()
    expect(get(wrapper, 'export-error').text().replace(/\s+/g, ' '))
      .toBe('A source file could not be read. WTF/Config.wtf')
    expect(document.activeElement).toBe(get(wrapper, 'export-status').element)
    await mounted.router.push('/dashboard')
    await settle()
    expect(wrapper.find('[data-test="export-status"]').exists()).toBe(false)
  })

  it('stays in view on other routes while an export runs', async () => {
    withInstallations(shell)
    const wrapper = await open()
    const { reply } = await running(wrapper)
    await mounted.router.push('/addons')
    await settle()
    expect(get(wrapper, 'export-status').find('.progress-row').exists()).toBe(true)
    reply.resolve(preview())
    await settle()
    expect(wrapper.find('[data-test="export-status"]').exists()).toBe(false)
  })
})
