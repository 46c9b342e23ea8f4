import { beforeEach, describe, expect, it, vi } from 'vitest'
import { ref } from 'vue'
import { deferred, installFakeShell, settle } from '../testing/fakeShell.js'
import { backend } from './backend.js'
import { appErrorFailure, cancellableProgress, useOperation } from './operation.js'

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/

const report = (operationId, extra = {}) => ({
  operationId, stage: 'export.hashing', completedBytes: 1, totalBytes: 4, completedFiles: 1, totalFiles: 2,
  cancellable: true, ...extra,
})

function makeOperation(options = {}) {
  const hooks = { onStart: vi.fn(), onCancelled: vi.fn(), onFailure: vi.fn() }
  return { op: useOperation({ ...hooks, ...options }), ...hooks }
}

describe('operation model', () => {
  let shell
  beforeEach(() => {
    shell = installFakeShell().on('cancel_scan', null)
  })

  it('gives each operation a fresh version-4 UUID and resolves with the reply', async () => {
    const { op, onStart } = makeOperation()
    shell.on('scan_installation', ({ operationId }) => ({ for: operationId }))
    const first = await op.run((id) => backend.scan('/g', id))
    const second = await op.run((id) => backend.scan('/g', id))
    const ids = shell.callsOf('scan_installation').map((a) => a.operationId)
    expect(ids).toHaveLength(2)
    ids.forEach((id) => expect(id).toMatch(UUID_V4))
    expect(ids[0]).not.toBe(ids[1])
    expect([first, second]).toEqual([{ for: ids[0] }, { for: ids[1] }])
    expect(onStart).toHaveBeenCalledTimes(2)
    expect(op.operationId.value).toBeNull()
  })

  it('keeps only progress of its own operation, and none after the reply', async () => {
    const { op } = makeOperation()
    const reply = deferred()
    shell.on('scan_installation', () => reply.promise)
    const running = op.run((id) => backend.scan('/g', id))
    await settle()
    const id = op.operationId.value
    expect(id).toMatch(UUID_V4)
    shell.emit('operation-progress', report('another-store-operation'))
    expect(op.progress.value).toBeNull()
    shell.emit('operation-progress', report(id))
    expect(op.progress.value).toEqual(report(id))
    shell.emit('operation-progress', report('another-store-operation', { completedFiles: 2 }))
    expect(op.progress.value).toEqual(report(id))
    reply.resolve({ done: true })
    await expect(running).resolves.toEqual({ done: true })
    shell.emit('operation-progress', report(id, { completedFiles: 2 }))
    expect(op.progress.value).toBeNull()
  })

  it('is busy while it runs, and a second run meanwhile sends nothing and yields null', async () => {
    const listCall = ref(false)
    const { op } = makeOperation({ extraBusy: () => listCall.value })
    const reply = deferred()
    shell.on('scan_installation', () => reply.promise)
    const first = op.run((id) => backend.scan('/g', id))
    expect(op.busy.value).toBe(true)
    await expect(op.run((id) => backend.scan('/other', id))).resolves.toBeNull()
    await settle()
    reply.resolve('first')
    await first
    expect(op.busy.value).toBe(false)
    listCall.value = true // e.g. a list call of the same store
    expect(op.busy.value).toBe(true)
    await expect(op.run((id) => backend.scan('/g', id))).resolves.toBeNull()
    expect(shell.callsOf('scan_installation')).toHaveLength(1)
  })

  it('subscribes once, on the first operation, until it is disposed', async () => {
    const { op } = makeOperation()
    shell.on('scan_installation', null)
    expect(shell.listenerCount('operation-progress')).toBe(0)
    await op.run((id) => backend.scan('/g', id))
    await op.run((id) => backend.scan('/g', id))
    expect(shell.listenerCount('operation-progress')).toBe(1)
    op.dispose()
    await settle()
    expect(shell.listenerCount('operation-progress')).toBe(0)
  })

  it('a cancel while it still subscribes ends it as cancelled without any native call', async () => {
    const { op, onCancelled, onFailure } = makeOperation()
    const send = vi.fn()
    const running = op.run(send)
    op.cancel()
    await expect(running).resolves.toBeNull()
    expect(send).not.toHaveBeenCalled()
    expect(onCancelled).toHaveBeenCalledTimes(1)
    expect(onFailure).not.toHaveBeenCalled()
    expect(shell.calls).toEqual([])
  })

  it('a cancel after the command went out asks the native side to stop that operation', async () => {
    const { op, onFailure } = makeOperation()
    const reply = deferred()
    shell.on('scan_installation', () => reply.promise)
    const running = op.run((id) => backend.scan('/g', id))
    await settle()
    const id = op.operationId.value
    await op.cancel()
    expect(shell.callsOf('cancel_scan')).toEqual([{ operationId: id }])
    expect(op.operationId.value).toBe(id) // the command's reply ends the operation
    reply.reject({ code: 'CANCELLED', messageKey: 'scan.cancelled' })
    await expect(running).resolves.toBeNull()
    expect(onFailure).toHaveBeenCalledWith({ code: 'CANCELLED', messageKey: 'scan.cancelled' })
  })

  it('does nothing on cancel while idle or once a report says the step cannot be cancelled', async () => {
    const { op } = makeOperation({ canCancel: cancellableProgress })
    await op.cancel()
    const reply = deferred()
    shell.on('run_export', () => reply.promise)
    const running = op.run((id) => backend.runExport({ operationId: id }))
    await settle()
    shell.emit('operation-progress', report(op.operationId.value, { stage: 'export.publishing', cancellable: false }))
    await op.cancel()
    expect(shell.callsOf('cancel_scan')).toEqual([])
    shell.emit('operation-progress', report(op.operationId.value, { cancellable: true }))
    await op.cancel()
    expect(shell.callsOf('cancel_scan')).toHaveLength(1)
    reply.resolve({})
    await running
  })

  it('a failed cancel becomes the store\'s failure while the operation goes on', async () => {
    const { op, onFailure } = makeOperation()
    const reply = deferred()
    shell.on('scan_installation', () => reply.promise).fail('cancel_scan', 'Command cancel_scan not found')
    const running = op.run((id) => backend.scan('/g', id))
    await settle()
    await op.cancel()
    expect(onFailure).toHaveBeenCalledWith('Command cancel_scan not found')
    expect(op.operationId.value).not.toBeNull()
    reply.resolve('late but fine')
    await expect(running).resolves.toBe('late but fine')
  })

  it('hands every failure to the store and yields null; an unreachable shell included', async () => {
    const { op, onFailure } = makeOperation()
    shell.fail('scan_installation', { code: 'SCAN_LIMIT', messageKey: 'errors.scanLimit' })
    await expect(op.run((id) => backend.scan('/g', id))).resolves.toBeNull()
    expect(onFailure).toHaveBeenLastCalledWith({ code: 'SCAN_LIMIT', messageKey: 'errors.scanLimit' })
    delete window.__varnwick
    const second = makeOperation()
    await expect(second.op.run(() => 'never sent')).resolves.toBeNull()
    expect(second.onFailure.mock.calls[0][0]).toBeInstanceOf(Error)
    expect(second.op.busy.value).toBe(false)
  })
})

describe('the failure rule of the export, import and workshop stores', () => {
  it.each([
    ['a cancellation', { code: 'CANCELLED', messageKey: 'export.cancelled' }, 'cancelled', null],
    ['an AppError', { code: 'INVALID_PLAN', messageKey: 'export.invalidPlan' }, 'error',
      { code: 'INVALID_PLAN', messageKey: 'export.invalidPlan' }],
    ['an undecodable argument object', 'invalid args `request` for command `run_export`: missing field `planId`',
      'error', { code: 'CONNECTION', messageKey: 'errors.connection' }],
  ])('%s', (_, failure, outcome, error) => {
    const onError = vi.fn()
    const onCancelled = vi.fn()
    appErrorFailure({ onError, onCancelled })(failure)
    expect(onCancelled).toHaveBeenCalledTimes(outcome === 'cancelled' ? 1 : 0)
    if (error) expect(onError).toHaveBeenCalledWith(error)
    else expect(onError).not.toHaveBeenCalled()
  })
})
