import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'
import { deferred, installFakeShell, settle } from '../testing/fakeShell.js'
import { useExportStore } from './export.js'

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/
const INSTALL = '/games/_retail_'
const ARCHIVE = '/home/player/out.varnwick'
const selection = () => ({ mode: 'selective', groupIds: ['Atlas'], addonIds: [], accounts: [],
  profiles: [{ account: 'ALICE', realm: 'Silvermoon', character: null }], configurationPaths: [],
  includeAssociated: true, includeShared: false })
const preview = (extra = {}) => ({ planId: 'export-1', summary: { mode: 'selective', fileCount: 3, totalBytes: 4096,
  addonIds: ['Atlas'], sharedConfigurations: [] }, processStatus: 'not_running', partialFiles: 0, ...extra })
const outcome = () => ({ archive: { path: ARCHIVE, manifestHash: 'a'.repeat(64), originalBytes: 4096,
  archiveBytes: 900, fileCount: 3, createdMs: 1 }, historyRecorded: true, warningKeys: [] })
const defaults = (n) => ({ suggestedPath: `/data/Varnwick-${n}.varnwick`, lastExport: null })

let shell
let store
beforeEach(() => {
  setActivePinia(createPinia())
  shell = installFakeShell()
  store = useExportStore()
})

// A store with a held preview, as after a successful review.
async function reviewed(answer = preview()) {
  shell.on('prepare_export', answer)
  await store.prepare(INSTALL, ARCHIVE, selection())
  expect(store.preview).toEqual(answer)
}

describe('export store: review', () => {
  it('sends the path, destination, a copy of the selection and a fresh id, and keeps the form', async () => {
    const reply = deferred()
    shell.on('prepare_export', () => reply.promise)
    store.result = outcome()
    const chosen = selection()
    const running = store.prepare(INSTALL, ARCHIVE, chosen)
    chosen.groupIds.push('Later') // edits after the review changes neither what was sent nor the form
    expect(store.busy).toBe(true)
    expect(store.result).toBeNull()
    await settle()
    const [{ request }] = shell.callsOf('prepare_export')
    expect(Object.keys(request)).toEqual(['path', 'destination', 'selection', 'operationId'])
    expect(request).toMatchObject({ path: INSTALL, destination: ARCHIVE, selection: selection() })
    expect(request.operationId).toMatch(UUID)
    reply.resolve(preview())
    await running
    expect([store.preview, store.busy, store.error]).toEqual([preview(), false, null])
    expect(store.form).toEqual({ path: INSTALL, destination: ARCHIVE, selection: selection() })
  })

  it('gives every operation a new id', async () => {
    await reviewed()
    await reviewed()
    const ids = shell.callsOf('prepare_export').map((a) => a.request.operationId)
    expect(new Set(ids).size).toBe(2)
  })

  it.each([
    [{ code: 'UNAUTHORIZED_INSTALLATION', messageKey: 'errors.invalidInstallation' }],
    [{ code: 'EXPORT_DESTINATION', messageKey: 'export.destination' }],
    [{ code: 'EXPORT_INSIDE_GAME', messageKey: 'export.insideGame' }],
    [{ code: 'INVALID_SELECTION', messageKey: 'export.invalidSelection' }],
    [{ code: 'EMPTY_SELECTION', messageKey: 'export.emptySelection' }],
    [{ code: 'PARTIAL_INVENTORY', messageKey: 'export.partialInventory' }],
    [{ code: 'EXPORT_LIMIT', messageKey: 'export.limit' }],
    [{ code: 'SOURCE_READ', messageKey: 'export.sourceRead', context: 'WTF/Config.wtf' }],
    [{ code: 'EXPORT_IO', messageKey: 'export.io' }],
    [{ code: 'OPERATION_BUSY', messageKey: 'errors.scanBusy' }],
  ])('a refused review (%o) leaves no preview and keeps the error as answered', async (failure) => {
    store.preview = preview()
    shell.fail('prepare_export', failure)
    await store.prepare(INSTALL, ARCHIVE, selection())
    expect([store.preview, store.error, store.cancelled, store.busy]).toEqual([null, failure, false, false])
  })

  it('reads a cancelled review as cancelled, not as an error, and a text failure as a lost connection', async () => {
    shell.fail('prepare_export', { code: 'CANCELLED', messageKey: 'export.cancelled' })
    await store.prepare(INSTALL, ARCHIVE, selection())
    expect([store.cancelled, store.error]).toEqual([true, null])
    shell.fail('prepare_export', 'invalid args `request` for command `prepare_export`')
    await store.prepare(INSTALL, ARCHIVE, selection())
    expect([store.cancelled, store.error]).toEqual([false, { code: 'CONNECTION', messageKey: 'errors.connection' }])
  })
})

describe('export store: run', () => {
  it('does nothing without a preview', async () => {
    shell.on('run_export', outcome())
    await store.execute(true, false)
    expect(shell.callsOf('run_export')).toEqual([])
  })

  it('sends the plan and both acknowledgements, keeps the outcome, drops the plan and reloads the defaults',
    async () => {
      shell.on('export_defaults', defaults(2))
      await reviewed()
      shell.on('run_export', outcome())
      await store.execute(true, true)
      const [{ request }] = shell.callsOf('run_export')
      expect(Object.keys(request)).toEqual(['planId', 'operationId', 'privacyAcknowledged', 'wowRunningAcknowledged'])
      expect(request).toMatchObject({ planId: 'export-1', privacyAcknowledged: true, wowRunningAcknowledged: true })
      expect(request.operationId).toMatch(UUID)
      expect([store.result, store.preview, store.defaults]).toEqual([outcome(), null, defaults(2)])
    })

  it.each([
    [{ code: 'EXPORT_PRIVACY', messageKey: 'export.privacy' }, false],
    [{ code: 'INVALID_PLAN', messageKey: 'export.invalidPlan' }, false],
    [{ code: 'WOW_RUNNING', messageKey: 'export.runningConfirm' }, false],
    [{ code: 'EXPORT_INSIDE_GAME', messageKey: 'export.insideGame' }, false],
    [{ code: 'SOURCE_CHANGED', messageKey: 'export.sourceChanged', context: 'WTF/Config.wtf' }, false],
    [{ code: 'NO_SPACE', messageKey: 'export.noSpace' }, false],
    [{ code: 'CANCELLED', messageKey: 'export.cancelled' }, true],
  ])('a run that fails with %o drops the preview, keeps no result and does not reload the defaults',
    async (failure, cancelled) => {
      await reviewed()
      shell.fail('run_export', failure)
      shell.on('export_defaults', defaults(3))
      await store.execute(true, false)
      expect([store.preview, store.result, store.cancelled]).toEqual([null, null, cancelled])
      expect(store.error).toEqual(cancelled ? null : failure)
      expect(shell.callsOf('export_defaults')).toEqual([])
    })
})

describe('export store: progress, cancel and invalidation', () => {
  it('keeps only the reports of its own operation, and none after it ended', async () => {
    const reply = deferred()
    shell.on('prepare_export', () => reply.promise)
    const running = store.prepare(INSTALL, ARCHIVE, selection())
    await settle()
    const id = shell.callsOf('prepare_export')[0].request.operationId
    const report = { operationId: id, stage: 'export.preparing', completedBytes: 10, totalBytes: 0,
      completedFiles: 2, totalFiles: 0, cancellable: true }
    shell.emit('operation-progress', { ...report, operationId: 'someone-else', completedFiles: 99 })
    expect(store.progress).toBeNull()
    shell.emit('operation-progress', report)
    expect(store.progress).toEqual(report)
    reply.resolve(preview())
    await running
    shell.emit('operation-progress', { ...report, completedFiles: 5 })
    expect(store.progress).toBeNull()
  })

  it('a cancel before the command went out sends nothing and ends as cancelled', async () => {
    shell.on('prepare_export', preview())
    const running = store.prepare(INSTALL, ARCHIVE, selection())
    await store.cancel()
    await running
    expect(shell.callsOf('prepare_export')).toEqual([])
    expect(shell.callsOf('cancel_scan')).toEqual([])
    expect([store.cancelled, store.preview]).toEqual([true, null])
  })

  it('asks the native side to stop a sent command, except once a report says it cannot be stopped', async () => {
    await reviewed()
    const reply = deferred()
    shell.on('run_export', () => reply.promise)
    shell.on('cancel_scan', null)
    const running = store.execute(true, false)
    await settle()
    const id = shell.callsOf('run_export')[0].request.operationId
    await store.cancel()
    expect(shell.callsOf('cancel_scan')).toEqual([{ operationId: id }])
    shell.emit('operation-progress', { operationId: id, stage: 'export.publishing', completedBytes: 1, totalBytes: 1,
      completedFiles: 1, totalFiles: 1, cancellable: false })
    await store.cancel()
    expect(shell.callsOf('cancel_scan')).toHaveLength(1)
    reply.reject({ code: 'CANCELLED', messageKey: 'export.cancelled' })
    await running
    expect(store.cancelled).toBe(true)
  })

  it('a refused cancel shows as the store error while the operation goes on', async () => {
    const reply = deferred()
    shell.on('prepare_export', () => reply.promise)
    shell.fail('cancel_scan', { code: 'STORAGE_UNAVAILABLE', messageKey: 'errors.storage' })
    const running = store.prepare(INSTALL, ARCHIVE, selection())
    await settle()
    await store.cancel()
    expect([store.error?.messageKey, store.busy]).toEqual(['errors.storage', true])
    reply.resolve(preview())
    await running
    expect(store.preview).toEqual(preview())
  })

  it('invalidation clears summary, result, error and cancellation, but not while an operation runs', async () => {
    await reviewed()
    store.result = outcome()
    store.error = { code: 'X', messageKey: 'export.io' }
    store.cancelled = true
    const reply = deferred()
    shell.on('run_export', () => reply.promise)
    const running = store.execute(true, false)
    store.invalidate()
    expect(store.preview).toEqual(preview())
    reply.resolve(outcome())
    await running
    store.error = { code: 'X', messageKey: 'export.io' }
    store.cancelled = true
    store.invalidate()
    expect([store.preview, store.result, store.error, store.cancelled]).toEqual([null, null, null, false])
  })

  it('a failed load of the defaults keeps the defaults last answered and shows the failure', async () => {
    shell.on('export_defaults', defaults(1))
    await store.loadDefaults()
    shell.fail('export_defaults', { code: 'STORAGE_UNAVAILABLE', messageKey: 'errors.storage' })
    await expect(store.loadDefaults()).resolves.toBe(false)
    expect([store.defaults, store.error?.messageKey]).toEqual([defaults(1), 'errors.storage'])
  })
})
