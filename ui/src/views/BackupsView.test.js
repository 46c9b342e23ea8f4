import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { deferred, settle } from '../testing/fakeShell.js'
import { CLASSIC, disabled, installViewShell, pick, RETAIL, startOnboarded, withInstallations }
  from '../testing/transferFixture.js'

const backup = (id, extra = {}) => ({ id, root: RETAIL, createdMs: Date.UTC(2026, 5, 1, 12, 0), status: 'complete',
  originalCount: 2, deleted: false, deletionPending: false, ...extra })
const entry = (id, kind, extra = {}) => ({ id, kind, path: RETAIL, createdMs: Date.UTC(2026, 5, 1, 12, 0), files: 3,
  status: 'complete', ...extra })
const BACKUPS = [backup('17-1-0'), backup('17-1-1', { status: 'rolled_back', root: CLASSIC }),
  backup('17-1-2', { deletionPending: true }), backup('17-1-3', { deleted: true, status: 'complete' })]
const HISTORY = { entries: [entry('e-1', 'export', { path: '/home/player/a.varnwick' }), entry('17-1-0', 'import'),
  entry('17-1-3', 'backup', { status: 'deleted' })], backups: BACKUPS, unreadable: 0 }
const FILES = [{ path: 'WTF/Config.wtf', hash: 'c'.repeat(64), size: 1234 },
  { path: 'WTF/Account/ALICE/SavedVariables/New.lua', hash: null }]
const detailOf = (id) => ({ summary: BACKUPS.find((b) => b.id === id), files: FILES })
const plan = (extra = {}, files = [{ path: 'WTF/Config.wtf', action: 'replace' },
  { path: 'WTF/Account/ALICE/SavedVariables/New.lua', action: 'remove' }]) =>
  ({ planId: 'restore-7', summary: { files, processStatus: 'not_running', ...extra } })

let shell
let mounted
beforeEach(() => {
  shell = installViewShell()
  shell.on('operation_history', HISTORY)
  shell.on('backup_detail', ({ id }) => detailOf(id))
  shell.on('prepare_restore', plan())
})
afterEach(() => mounted?.wrapper.unmount())

const get = (wrapper, test) => wrapper.get(`[data-test="${test}"]`)
const exists = (wrapper, test) => wrapper.find(`[data-test="${test}"]`).exists()
const ids = (wrapper, attribute) => wrapper.findAll(`[${attribute}]`).map((r) => r.attributes(attribute))

async function open(path = '/backups') {
  withInstallations(shell)
  mounted = await startOnboarded(shell, path)
  await settle()
  return mounted.wrapper
}

async function click(wrapper, element) {
  await element.trigger('click')
  await settle()
}

async function selected(wrapper, id = '17-1-0') {
  await click(wrapper, wrapper.get(`[data-backup="${id}"] [data-test="backup-details"]`))
}

async function tick(wrapper, test) {
  await get(wrapper, test).setValue(true)
  await settle()
}

describe('BackupsView', () => {
  it('lists the backups that are not deleted with their displayed status and the history of everything', async () => {
    const wrapper = await open()
    expect(shell.callsOf('operation_history')).toHaveLength(1)
    expect(ids(wrapper, 'data-backup')).toEqual(['17-1-0', '17-1-1', '17-1-2'])
    expect(wrapper.findAll('[data-test="row-status"]').map((b) => b.text())).toEqual(['Complete', 'Rolled back', 'Deleting'])
    expect(wrapper.get('[data-backup="17-1-0"]').text()).toContain('Jun 1, 2026')
    // A narrow window shows each row as labelled cells: every cell but the button's names its column.
    const labels = () => {
      const heads = wrapper.findAll('.backups-table th').map((th) => th.text())
      return wrapper.get('.backups-table tbody tr').findAll('td').map((td, i) => [heads[i], td.attributes('data-label')])
    }
    expect(labels()).toEqual([['Date', 'Date'], ['Path', 'Path'], ['Status', 'Status'], ['Originals', 'Originals'],
      ['Action', undefined]])
    await click(wrapper, get(wrapper, 'backups-section').get('[data-value="history"]'))
    expect(ids(wrapper, 'data-entry')).toEqual(['e-1', '17-1-0', '17-1-3'])
    expect(labels()).toEqual([['Date', 'Date'], ['Operation', 'Operation'], ['Path', 'Path'], ['Status', 'Status'],
      ['files', 'files']])
    // Paths break after their separators.
    expect(wrapper.get('[data-entry="e-1"] .path-cell code').findAll('wbr')).toHaveLength(3)
    expect(wrapper.findAll('[data-kind]').map((r) => r.findAll('td')[1].text())).toEqual(['Export', 'Import', 'Backup'])
    await pick(wrapper, '[data-test="backups-filter-kind"]', 'backup')
    expect(ids(wrapper, 'data-entry')).toEqual(['17-1-3'])
  })

  it.each([
    [{ text: '', status: 'deleting' }, ['17-1-2']],
    [{ text: ' CLASSIC ', status: 'all' }, ['17-1-1']],
    [{ text: '', status: 'deleted' }, []],
  ])('filters the backups by %o', async ({ text, status }, want) => {
    const wrapper = await open()
    await get(wrapper, 'backups-filter-path').find('input').setValue(text)
    await pick(wrapper, '[data-test="backups-filter-status"]', status)
    expect(ids(wrapper, 'data-backup')).toEqual(want)
    expect(exists(wrapper, 'backups-empty')).toBe(want.length === 0)
  })

  it('pages 25 rows; filtering down while on page 2 returns to page 1; tells unreadable records', async () => {
    const entries = Array.from({ length: 26 }, (_, i) => entry(`h-${i}`, i < 3 ? 'restore' : 'import'))
    shell.on('operation_history', { entries, backups: [], unreadable: 1200 })
    const wrapper = await open()
    expect(get(wrapper, 'backups-unreadable').text()).toBe('Unreadable records: 1,200')
    expect(get(wrapper, 'backups-empty').text()).toBe('No backups match. Imports and restores create backups here.')
    await click(wrapper, get(wrapper, 'backups-section').get('[data-value="history"]'))
    expect(wrapper.findAll('[data-entry]')).toHaveLength(25)
    await click(wrapper, get(wrapper, 'backups-pager').findAll('button')[1])
    expect(get(wrapper, 'backups-pager').text()).toContain('2 / 2 · 26')
    await pick(wrapper, '[data-test="backups-filter-kind"]', 'restore')
    expect(get(wrapper, 'backups-pager').text()).toContain('1 / 1 · 3')
  })

  it('shows a backup\'s files with hash and size, or that it did not exist, and verifies it', async () => {
    const wrapper = await open()
    await selected(wrapper)
    expect(shell.callsOf('backup_detail')).toEqual([{ id: '17-1-0' }])
    const detailSection = get(wrapper, 'backup-detail')
    expect(detailSection.text()).toContain(RETAIL)
    expect(wrapper.get('[data-backup="17-1-0"] [data-test="backup-details"]').attributes('aria-pressed')).toBe('true')
    expect(wrapper.findAll('[data-test="backup-files"] li').map((li) => li.text().replace(/\s+/g, ' ')))
      .toEqual([`WTF/Config.wtf${'c'.repeat(64)} · 1,234 B`, 'WTF/Account/ALICE/SavedVariables/New.luaFile did not exist before this operation.'])
    expect(exists(wrapper, 'backup-unavailable')).toBe(false)
    shell.on('verify_backup', null)
    await click(wrapper, get(wrapper, 'backup-verify'))
    expect(shell.callsOf('verify_backup')[0].id).toBe('17-1-0')
    expect(get(wrapper, 'workshop-notice').text()).toBe('Backup integrity verified.')
    // The notice is in the banner above the view: it is brought into sight and focused.
    expect(document.activeElement).toBe(get(wrapper, 'workshop-status').element)
  })

  it.each([
    ['17-1-1', 'rolled back'],
    ['17-1-2', 'being deleted'],
  ])('a backup %s (%s) cannot be verified or restored, but can be deleted', async (id) => {
    const wrapper = await open()
    await selected(wrapper, id)
    expect(exists(wrapper, 'backup-unavailable')).toBe(true)
    expect([disabled(get(wrapper, 'backup-verify')), disabled(get(wrapper, 'backup-prepare'))]).toEqual([true, true])
    expect(exists(wrapper, 'backup-delete')).toBe(true)
  })

  it('reviews and restores: the plan\'s actions, the consent, the notice and a new scan', async () => {
    const wrapper = await open()
    await selected(wrapper)
    await click(wrapper, get(wrapper, 'backup-prepare'))
    expect(shell.callsOf('prepare_restore')[0].id).toBe('17-1-0')
    expect(wrapper.findAll('[data-test="backup-plan-files"] li').map((li) => li.text().replace(/\s+/g, ' ')))
      .toEqual(['WTF/Config.wtf · Replace', 'WTF/Account/ALICE/SavedVariables/New.lua · Remove'])
    expect(disabled(get(wrapper, 'backup-restore'))).toBe(true)
    await tick(wrapper, 'restore-consent')
    const scans = shell.callsOf('scan_installation').length
    const reply = deferred()
    shell.on('restore_backup', () => reply.promise)
    await click(wrapper, get(wrapper, 'backup-restore'))
    expect(shell.callsOf('restore_backup')[0].request).toMatchObject({ planId: 'restore-7', confirmed: true })
    expect(get(wrapper, 'workshop-status').get('.progress-stage').text()).toBe('Backing up originals…')
    expect(disabled(get(wrapper, 'backup-verify'))).toBe(true)
    reply.resolve({ stagingRetained: false })
    await settle()
    await settle()
    expect(get(wrapper, 'workshop-notice').text()).toBe('Restoration complete. A backup of the previous state is available.')
    expect(document.activeElement).toBe(get(wrapper, 'workshop-status').element)
    expect(exists(wrapper, 'backup-review')).toBe(false)
    expect(shell.callsOf('scan_installation').length).toBe(scans + 1)
    expect(shell.callsOf('operation_history')).toHaveLength(2)
  })

  it('folds a plan longer than a page under its counts; the decision stays outside the list while it is paged',
    async () => {
      const files = Array.from({ length: 60 }, (_, i) => ({ path: `WTF/Account/ALICE/SavedVariables/F${String(i).padStart(2, '0')}.lua`,
        action: i < 40 ? 'replace' : 'remove' }))
      shell.on('prepare_restore', plan({}, files))
      const wrapper = await open()
      await selected(wrapper)
      await click(wrapper, get(wrapper, 'backup-prepare'))
      const list = get(wrapper, 'backup-plan')
      expect(list.element.open).toBe(false)
      expect(get(wrapper, 'backup-plan-summary').text().replace(/\s+/g, ' ')).toBe('60 files · Replace: 40 · Remove: 20')
      for (const test of ['restore-consent', 'backup-restore']) {
        expect(get(wrapper, test).element.closest('details')).toBeNull()
        expect(get(wrapper, 'backup-decision').element.contains(get(wrapper, test).element)).toBe(true)
      }
      await tick(wrapper, 'restore-consent')
      const pager = get(wrapper, 'backup-file-pager')
      expect(list.element.contains(pager.element)).toBe(true)
      await click(wrapper, pager.findAll('button')[1])
      const paths = wrapper.findAll('[data-test="backup-plan-files"] li').map((li) => li.attributes('data-path'))
      expect(paths).toEqual(files.slice(25, 50).map((f) => f.path))
      expect(get(wrapper, 'backup-file-pager').text()).toContain('2 / 3')
      expect(get(wrapper, 'restore-consent').element.checked).toBe(true)
      expect(disabled(get(wrapper, 'backup-restore'))).toBe(false)
    })

  it('shows a plan of one page unfolded', async () => {
    const wrapper = await open()
    await selected(wrapper)
    await click(wrapper, get(wrapper, 'backup-prepare'))
    expect(get(wrapper, 'backup-plan').element.open).toBe(true)
    expect(get(wrapper, 'backup-plan-summary').text().replace(/\s+/g, ' ')).toBe('2 files · Replace: 1 · Remove: 1')
    expect(exists(wrapper, 'backup-file-pager')).toBe(false)
  })

  it.each([
    [{ processStatus: 'unknown' }, undefined, 'backup-process', 'could not be checked'],
    [{ processStatus: 'running' }, undefined, 'backup-process', 'Close World of Warcraft'],
    [{}, [], 'backup-already', 'already match'],
  ])('a plan %o keeps the restore button disabled and says why', async (extra, files, test, text) => {
    shell.on('prepare_restore', plan(extra, files))
    const wrapper = await open()
    await selected(wrapper)
    await click(wrapper, get(wrapper, 'backup-prepare'))
    await tick(wrapper, 'restore-consent')
    expect(get(wrapper, test).text()).toContain(text)
    expect(disabled(get(wrapper, 'backup-restore'))).toBe(true)
  })

  it('a failed restore drops the plan, shows the error with its translated context and no notice', async () => {
    const wrapper = await open()
    await selected(wrapper)
    await click(wrapper, get(wrapper, 'backup-prepare'))
    await tick(wrapper, 'restore-consent')
    shell.fail('restore_backup', { code: 'IMPORT_ROLLED_BACK', messageKey: 'import.rolledBack',
      context: 'import.changed' })
    await click(wrapper, get(wrapper, 'backup-restore'))
    await settle()
    const alert = get(wrapper, 'workshop-error')
    expect(alert.get('code').text()).toBe(mounted.i18n.global.t('import.changed'))
    expect(document.activeElement).toBe(get(wrapper, 'workshop-status').element)
    expect(exists(wrapper, 'workshop-notice')).toBe(false)
    expect(exists(wrapper, 'backup-review')).toBe(false)
  })

  it('deletes only with the consent, then says so; a failed deletion shows the backup being deleted', async () => {
    const wrapper = await open()
    await selected(wrapper)
    expect(disabled(get(wrapper, 'backup-remove'))).toBe(true)
    await tick(wrapper, 'delete-consent')
    shell.fail('delete_backup', { code: 'IMPORT_FAILED', messageKey: 'import.busy' })
    shell.on('backup_detail', ({ id }) => ({ ...detailOf(id), summary: { ...detailOf(id).summary, deletionPending: true } }))
    await click(wrapper, get(wrapper, 'backup-remove'))
    await settle()
    expect(shell.callsOf('delete_backup')[0]).toMatchObject({ id: '17-1-0', confirmed: true })
    expect(get(wrapper, 'delete-consent').element.checked).toBe(false)
    expect(exists(wrapper, 'backup-unavailable')).toBe(true) // being deleted now
    expect(get(wrapper, 'workshop-error').text()).toContain(mounted.i18n.global.t('import.busy'))
    shell.on('delete_backup', null)
    shell.on('operation_history', { ...HISTORY, backups: BACKUPS.slice(1) })
    await tick(wrapper, 'delete-consent')
    await click(wrapper, get(wrapper, 'backup-remove'))
    await settle()
    expect(get(wrapper, 'workshop-notice').text()).toBe('Backup deleted.')
    expect(exists(wrapper, 'backup-detail')).toBe(false)
    expect(ids(wrapper, 'data-backup')).toEqual(['17-1-1', '17-1-2'])
  })

  it('the banner offers no cancel while a deletion runs', async () => {
    const wrapper = await open()
    await selected(wrapper)
    await tick(wrapper, 'delete-consent')
    const reply = deferred()
    shell.on('delete_backup', () => reply.promise)
    await click(wrapper, get(wrapper, 'backup-remove'))
    expect(disabled(get(wrapper, 'workshop-status').get('.progress-row button'))).toBe(true)
    reply.resolve(null)
    await settle()
  })

  it('a failed history load keeps the history shown', async () => {
    const wrapper = await open()
    shell.fail('operation_history', { code: 'STORAGE_UNAVAILABLE', messageKey: 'errors.storage' })
    await click(wrapper, get(wrapper, 'backups-refresh'))
    expect(ids(wrapper, 'data-backup')).toEqual(['17-1-0', '17-1-1', '17-1-2'])
    expect(get(wrapper, 'workshop-error').text()).toContain(mounted.i18n.global.t('errors.storage'))
  })

  it('opened while a comparison runs, it loads the history once that has ended', async () => {
    const reply = deferred()
    shell.on('compare_installations', () => reply.promise)
    const wrapper = await open('/compare')
    await wrapper.get('[data-test="compare-form"]').trigger('submit')
    await settle()
    await mounted.router.push('/backups')
    await settle()
    await settle()
    expect(shell.callsOf('operation_history')).toEqual([])
    expect(exists(wrapper, 'workshop-status')).toBe(true)
    reply.resolve({ files: [], addons: [], archiveMode: null })
    await settle()
    await settle()
    expect(shell.callsOf('operation_history')).toHaveLength(1)
    expect(ids(wrapper, 'data-backup')).toEqual(['17-1-0', '17-1-1', '17-1-2'])
  })
})
