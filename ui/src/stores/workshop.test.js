import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'
import { deferred, installFakeShell, settle } from '../testing/fakeShell.js'
import { useImportStore } from './import.js'
import { useInventoryStore } from './inventory.js'
import { useWorkshopStore } from './workshop.js'
import { comparisonRows, displayedStatus, filterBackups, filterComparison, filterHistory, isDeletable,
  isRestorable, statusCounts } from './workshopView.js'

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/
const SOURCE = '/games/_retail_'
const DESTINATION = '/games/_classic_'
const report = () => ({ files: [], addons: [{ name: 'Atlas', sourceVersion: '1', destinationVersion: '2',
  status: 'changed', versionDiffers: true }], archiveMode: null })
const backup = (id, extra = {}) => ({ id, root: SOURCE, createdMs: 1, status: 'complete', originalCount: 1,
  deleted: false, deletionPending: false, ...extra })
const history = (backups = [backup('1-2-0')]) => ({ entries: [], backups, unreadable: 0 })
const detailOf = (id, extra = {}) => ({ summary: backup(id, extra), files: [{ path: 'WTF/Config.wtf', hash: 'a', size: 3 }] })
const plan = (planId = 'restore-1') => ({ planId, summary: { files: [{ path: 'WTF/Config.wtf', action: 'replace' }],
  processStatus: 'not_running' } })
const CANCELLED = { code: 'CANCELLED', messageKey: 'export.cancelled' }

let shell
let store
beforeEach(() => {
  setActivePinia(createPinia())
  shell = installFakeShell()
  store = useWorkshopStore()
  shell.on('operation_history', history())
  shell.on('import_recoveries', [])
  shell.on('cancel_scan', null)
})

describe('workshop store: comparison', () => {
  it.each([
    [SOURCE, false],
    ['/home/player/a.varnwick', true],
  ])('compares %s with the destination and keeps what was asked and the report', async (source, archive) => {
    shell.on('compare_installations', report())
    await store.compare(source, DESTINATION, archive)
    const [{ request }] = shell.callsOf('compare_installations')
    expect(Object.keys(request)).toEqual(['source', 'destination', 'archive', 'operationId'])
    expect(request).toMatchObject({ source, destination: DESTINATION, archive })
    expect(request.operationId).toMatch(UUID)
    expect([store.report, store.comparisonInput, store.error, store.status])
      .toEqual([report(), { source, destination: DESTINATION, archive }, null, ''])
  })

  it('drops the last report at once, shows the stage and then the reports of its own operation only', async () => {
    shell.on('compare_installations', report())
    await store.compare(SOURCE, DESTINATION, false)
    const reply = deferred()
    shell.on('compare_installations', () => reply.promise)
    const running = store.compare(SOURCE, DESTINATION, false)
    await settle()
    expect([store.report, store.stage, store.busy]).toEqual([null, 'compare.scanning', true])
    const id = store.operationId
    shell.emit('operation-progress', { operationId: 'another', stage: 'scan.enumerating' })
    shell.emit('operation-progress', { operationId: id, stage: 'compare.hashing', completedFiles: 3 })
    expect(store.progress).toMatchObject({ stage: 'compare.hashing', completedFiles: 3 })
    reply.resolve(report())
    await running
    expect([store.report, store.busy, store.progress]).toEqual([report(), false, null])
  })

  it.each([
    [{ code: 'UNAUTHORIZED_INSTALLATION', messageKey: 'errors.invalidInstallation' }],
    [{ code: 'INVALID_ARCHIVE', messageKey: 'export.invalidArchive' }],
    [{ code: 'PARTIAL_INVENTORY', messageKey: 'export.partialInventory' }],
    [{ code: 'COMPARE_LIMIT', messageKey: 'export.limit' }],
    [{ code: 'OPERATION_BUSY', messageKey: 'errors.scanBusy' }],
  ])('a refused comparison (%o) leaves no report and the error', async (failure) => {
    shell.fail('compare_installations', failure)
    await store.compare(SOURCE, DESTINATION, false)
    expect([store.report, store.error, store.status]).toEqual([null, failure, ''])
  })

  it('a failure that is no error object reads as a lost connection', async () => {
    shell.fail('compare_installations', 'the bridge fell over')
    await store.compare(SOURCE, DESTINATION, false)
    expect(store.error).toEqual({ code: 'CONNECTION', messageKey: 'errors.connection' })
  })

  it('a cancelled comparison is a notice; a cancel before sending sends nothing; a new run clears both', async () => {
    shell.fail('compare_installations', CANCELLED)
    await store.compare(SOURCE, DESTINATION, false)
    expect([store.status, store.error, store.report]).toEqual(['workshop.cancelled', null, null])
    shell.on('compare_installations', report())
    const running = store.compare(SOURCE, DESTINATION, false)
    expect(store.status).toBe('')
    await store.cancel()
    await running
    expect(shell.callsOf('compare_installations')).toHaveLength(1)
    expect([store.status, store.report]).toEqual(['workshop.cancelled', null])
    shell.fail('compare_installations', { code: 'INVALID_ARCHIVE', messageKey: 'export.invalidArchive' })
    await store.compare(SOURCE, DESTINATION, false)
    expect(store.status).toBe('')
  })

  it('a cancel after sending asks the native side to stop the running operation', async () => {
    const reply = deferred()
    shell.on('compare_installations', () => reply.promise)
    const running = store.compare(SOURCE, DESTINATION, false)
    await settle()
    await store.cancel()
    expect(shell.callsOf('cancel_scan')).toEqual([{ operationId: store.operationId }])
    reply.reject(CANCELLED)
    await running
    expect(store.status).toBe('workshop.cancelled')
  })

  it('a second comparison while one runs is not sent', async () => {
    const reply = deferred()
    shell.on('compare_installations', () => reply.promise)
    const first = store.compare(SOURCE, DESTINATION, false)
    await store.compare(DESTINATION, SOURCE, false)
    reply.resolve(report())
    await first
    expect(shell.callsOf('compare_installations')).toHaveLength(1)
    expect(store.comparisonInput.source).toBe(SOURCE)
  })

  it('dispose ends the progress subscription', async () => {
    shell.on('compare_installations', report())
    await store.compare(SOURCE, DESTINATION, false)
    expect(shell.listenerCount('operation-progress')).toBe(1)
    store.dispose()
    await settle()
    expect(shell.listenerCount('operation-progress')).toBe(0)
  })
})

describe('workshop store: history and detail', () => {
  it('loads the history; a failed load keeps it and shows the error; loading marks the store busy', async () => {
    await store.refresh()
    expect(store.history).toEqual(history())
    const reply = deferred()
    shell.on('operation_history', () => reply.promise)
    const running = store.refresh()
    expect([store.loading, store.busy]).toEqual([true, true])
    reply.reject({ code: 'STORAGE_UNAVAILABLE', messageKey: 'errors.storage' })
    await running
    expect([store.history, store.error?.messageKey, store.loading]).toEqual([history(), 'errors.storage', false])
  })

  it('selecting a backup clears the plan, the error and the notice, then shows its detail', async () => {
    store.restore = plan()
    store.status = 'copies.verified'
    store.error = { code: 'X', messageKey: 'errors.storage' }
    shell.on('backup_detail', ({ id }) => detailOf(id))
    await store.selectBackup('1-2-0')
    expect(shell.callsOf('backup_detail')).toEqual([{ id: '1-2-0' }])
    expect([store.detail, store.restore, store.error, store.status]).toEqual([detailOf('1-2-0'), null, null, ''])
    shell.fail('backup_detail', { code: 'IMPORT_FAILED', messageKey: 'import.backupInvalid' })
    await store.selectBackup('1-2-1')
    expect([store.detail, store.error?.messageKey]).toEqual([null, 'import.backupInvalid'])
  })

  it('only the detail asked for last is shown', async () => {
    const first = deferred()
    const second = deferred()
    shell.on('backup_detail', ({ id }) => (id === 'a' ? first.promise : second.promise))
    const a = store.selectBackup('a')
    const b = store.selectBackup('b')
    second.resolve(detailOf('b'))
    await b
    first.resolve(detailOf('a'))
    await a
    expect(store.detail.summary.id).toBe('b')
  })
})

describe('workshop store: verify and prepare', () => {
  it('verifies with the id and a fresh operation id, then says so', async () => {
    shell.on('verify_backup', null)
    await store.verify('1-2-0')
    const [args] = shell.callsOf('verify_backup')
    expect(Object.keys(args)).toEqual(['id', 'operationId'])
    expect(args.id).toBe('1-2-0')
    expect(args.operationId).toMatch(UUID)
    expect(store.status).toBe('copies.verified')
  })

  it.each([
    [{ code: 'IMPORT_FAILED', messageKey: 'import.backupInvalid', context: 'WTF/Config.wtf' }],
    [{ code: 'IMPORT_FAILED', messageKey: 'import.recoveryInvalid' }],
    [CANCELLED],
  ])('a verification that fails (%o) says nothing of success', async (failure) => {
    shell.fail('verify_backup', failure)
    await store.verify('1-2-0')
    const cancelled = failure === CANCELLED
    expect([store.status, store.error]).toEqual([cancelled ? 'workshop.cancelled' : '', cancelled ? null : failure])
  })

  it('prepares a restore under the verifying stage; a failure or a cancel leaves no plan', async () => {
    const reply = deferred()
    shell.on('prepare_restore', () => reply.promise)
    const running = store.prepare('1-2-0')
    await settle()
    expect(store.stage).toBe('copies.verifying')
    reply.resolve(plan())
    await running
    expect(shell.callsOf('prepare_restore')[0]).toMatchObject({ id: '1-2-0' })
    expect(Object.keys(shell.callsOf('prepare_restore')[0])).toEqual(['id', 'operationId'])
    expect(store.restore).toEqual(plan())
    for (const failure of [{ code: 'IMPORT_FAILED', messageKey: 'import.backupInvalid' }, CANCELLED]) {
      store.restore = plan()
      shell.fail('prepare_restore', failure)
      await store.prepare('1-2-0')
      expect(store.restore).toBeNull()
    }
  })
})

describe('workshop store: restore', () => {
  beforeEach(async () => {
    shell.on('prepare_restore', plan())
    await store.prepare('1-2-0')
    shell.on('list_installations', { installations: [{ path: SOURCE, variant: 'retail', valid: true }],
      selectedPath: SOURCE })
    await useInventoryStore().refresh()
    shell.on('scan_installation', { inventory: { installation: { path: SOURCE } }, processStatus: 'not_running' })
  })

  it('sends nothing without consent', async () => {
    shell.on('restore_backup', { stagingRetained: false })
    await store.applyRestore(false)
    expect(shell.callsOf('restore_backup')).toEqual([])
    expect(store.restore).toEqual(plan())
  })

  it.each([
    [{ stagingRetained: false }, 'copies.restored'],
    [{ stagingRetained: true }, 'import.stagingRetained'],
  ])('restores the plan (%o): plan used up, history and recoveries reloaded, installation scanned', async (answer, notice) => {
    const reply = deferred()
    shell.on('restore_backup', () => reply.promise)
    const running = store.applyRestore(true)
    await settle()
    expect([store.stage, store.busy]).toEqual(['import.backingUp', true])
    const [{ request }] = shell.callsOf('restore_backup')
    expect(Object.keys(request)).toEqual(['planId', 'operationId', 'confirmed'])
    expect(request).toMatchObject({ planId: 'restore-1', confirmed: true })
    reply.resolve(answer)
    await running
    expect([store.restore, store.status, store.busy]).toEqual([null, notice, false])
    expect(shell.callsOf('operation_history')).toHaveLength(1)
    expect(shell.callsOf('import_recoveries')).toHaveLength(1)
    expect(shell.callsOf('scan_installation')).toHaveLength(1)
  })

  it('stays busy while the installation is scanned again after the restore', async () => {
    shell.on('restore_backup', { stagingRetained: false })
    const scan = deferred()
    shell.on('scan_installation', () => scan.promise)
    const running = store.applyRestore(true)
    await settle()
    await settle()
    expect([store.operationId, store.busy]).toEqual([null, true])
    scan.resolve({ inventory: { installation: { path: SOURCE } }, processStatus: 'not_running' })
    await running
    expect(store.busy).toBe(false)
  })

  it.each([
    [{ code: 'IMPORT_ROLLED_BACK', messageKey: 'import.rolledBack', context: 'import.verifyFailed' }],
    [{ code: 'IMPORT_FAILED', messageKey: 'import.recoveryRequired', context: '1700000000000-4-1' }],
    [{ code: 'RESTORE_CONFIRMATION', messageKey: 'import.confirmRequired' }],
    [{ code: 'IMPORT_FAILED', messageKey: 'import.running' }],
    [CANCELLED],
  ])('a failed restore (%o) drops the plan, reloads history and recoveries, scans nothing', async (failure) => {
    const pending = [{ id: '1700000000000-4-1', createdMs: 1, root: SOURCE, fileCount: 1, files: [] }]
    shell.fail('restore_backup', failure)
    shell.on('import_recoveries', pending)
    await store.applyRestore(true)
    const cancelled = failure === CANCELLED
    expect([store.restore, store.status, store.error])
      .toEqual([null, cancelled ? 'workshop.cancelled' : '', cancelled ? null : failure])
    expect(shell.callsOf('operation_history')).toHaveLength(1)
    expect(useImportStore().recoveries).toEqual(pending)
    expect(shell.callsOf('scan_installation')).toEqual([])
    expect(store.busy).toBe(false)
  })
})

describe('workshop store: delete', () => {
  beforeEach(async () => {
    shell.on('backup_detail', ({ id }) => detailOf(id))
    await store.selectBackup('1-2-0')
  })

  it('sends nothing without consent', async () => {
    shell.on('delete_backup', null)
    await store.remove('1-2-0', false)
    expect(shell.callsOf('delete_backup')).toEqual([])
  })

  it('deletes with the id and consent, drops the detail and plan, says so and reloads the history', async () => {
    store.restore = plan()
    shell.on('delete_backup', null)
    await store.remove('1-2-0', true)
    const [args] = shell.callsOf('delete_backup')
    expect(Object.keys(args)).toEqual(['id', 'operationId', 'confirmed'])
    expect(args).toMatchObject({ id: '1-2-0', confirmed: true })
    expect([store.detail, store.restore, store.status]).toEqual([null, null, 'copies.deleted'])
    expect(shell.callsOf('operation_history')).toHaveLength(1)
  })

  it('a failed deletion reloads the shown detail of that backup and the history', async () => {
    shell.fail('delete_backup', { code: 'IMPORT_FAILED', messageKey: 'import.busy' })
    shell.on('backup_detail', ({ id }) => detailOf(id, { deletionPending: true }))
    await store.remove('1-2-0', true)
    expect(store.detail.summary.deletionPending).toBe(true)
    expect(store.error?.messageKey).toBe('import.busy')
    expect(shell.callsOf('operation_history')).toHaveLength(1)
    // Another backup's failed deletion leaves the shown detail alone.
    shell.fail('delete_backup', { code: 'IMPORT_FAILED', messageKey: 'import.busy' })
    await store.remove('9-9-9', true)
    expect(shell.callsOf('backup_detail').map((a) => a.id)).toEqual(['1-2-0', '1-2-0'])
  })

  it('a deletion cannot be cancelled once it runs, nor is the native side asked to', async () => {
    const reply = deferred()
    shell.on('delete_backup', () => reply.promise)
    const running = store.remove('1-2-0', true)
    await settle()
    expect(store.stage).toBe('copies.deleting')
    await store.cancel()
    expect(shell.callsOf('cancel_scan')).toEqual([])
    reply.resolve(null)
    await running
    expect(store.status).toBe('copies.deleted')
  })
})

describe('workshop rows', () => {
  const file = (source, destination, status, configuration) => ({ source, destination, status, configuration })
  const REPORT = {
    files: [file('WTF/Config.wtf', 'WTF/Config.wtf', 'changed', true), file(null, 'WTF/Old.lua', 'destination_only', true),
      file('Interface/AddOns/A/a.lua', null, 'source_only', false)],
    addons: [{ name: 'Atlas', status: 'changed', versionDiffers: true }, { name: 'Quartz', status: 'unverified',
      versionDiffers: false }, { name: 'Bag', status: 'identical', versionDiffers: false }],
  }

  it.each([
    ['addons', { text: '', status: 'all' }, ['Atlas', 'Quartz', 'Bag']],
    ['addons', { text: ' ATL ', status: 'all' }, ['Atlas']], // trimmed, in lower case
    ['addons', { text: '', status: 'version' }, ['Atlas']],
    ['addons', { text: '', status: 'unverified' }, ['Quartz']],
    ['settings', { text: '', status: 'all' }, ['WTF/Config.wtf', 'WTF/Old.lua']],
    ['settings', { text: 'old', status: 'all' }, ['WTF/Old.lua']], // a file on one side matches by that side
    ['settings', { text: '', status: 'changed' }, ['WTF/Config.wtf']],
    ['files', { text: '', status: 'all' }, ['Interface/AddOns/A/a.lua']],
    ['files', { text: 'null', status: 'all' }, []], // an absent side is no text
  ])('%s filtered by %o are %o', (category, filters, names) => {
    const rows = filterComparison(comparisonRows(REPORT, category), category, filters, 'en')
    expect(rows.map((r) => r.name ?? r.source ?? r.destination)).toEqual(names)
  })

  it('counts per status in order, unverified only when some row has it', () => {
    expect(statusCounts(REPORT.addons).map(({ status, count }) => `${status}:${count}`))
      .toEqual(['source_only:0', 'destination_only:0', 'changed:1', 'identical:1', 'unverified:1'])
    expect(statusCounts(comparisonRows(REPORT, 'settings')).map((c) => c.status))
      .toEqual(['source_only', 'destination_only', 'changed', 'identical'])
  })

  it.each([
    [{}, 'complete', true, true],
    [{ deletionPending: true }, 'deleting', false, true],
    [{ status: 'rolled_back' }, 'rolled_back', false, true],
    [{ deleted: true, status: 'complete' }, 'complete', false, true],
    [{ status: 'committing' }, 'committing', false, false],
  ])('a backup %o shows %s, restorable %s, deletable %s', (extra, shown, restorable, deletable) => {
    const b = backup('x', extra)
    expect([displayedStatus(b), isRestorable(b), isDeletable(b)]).toEqual([shown, restorable, deletable])
  })

  it('lists no deleted backup; filters by root and displayed status; history by path, kind and status', () => {
    const backups = [backup('a'), backup('b', { deleted: true, status: 'deleted' }),
      backup('c', { deletionPending: true, root: '/games/_classic_' })]
    expect(filterBackups(backups, { text: '', status: 'all' }, 'en').map((b) => b.id)).toEqual(['a', 'c'])
    expect(filterBackups(backups, { text: 'CLASSIC', status: 'all' }, 'en').map((b) => b.id)).toEqual(['c'])
    expect(filterBackups(backups, { text: '', status: 'deleting' }, 'en').map((b) => b.id)).toEqual(['c'])
    const entries = [{ id: 1, kind: 'export', path: '/a.varnwick', status: 'complete' },
      { id: 2, kind: 'import', path: SOURCE, status: 'rolled_back' }, { id: 3, kind: 'backup', path: SOURCE,
        status: 'deleted' }]
    expect(filterHistory(entries, { text: 'retail', kind: 'all', status: 'all' }, 'en').map((e) => e.id)).toEqual([2, 3])
    expect(filterHistory(entries, { text: '', kind: 'backup', status: 'all' }, 'en').map((e) => e.id)).toEqual([3])
    expect(filterHistory(entries, { text: '', kind: 'all', status: 'rolled_back' }, 'en').map((e) => e.id)).toEqual([2])
  })
})
