import { beforeEach, describe, expect, it } from 'vitest'
import { installFakeShell } from '../testing/fakeShell.js'
import { backend } from './backend.js'
import { listenEvent } from './bridge.js'
import { messageKeyOf, normalizeError } from './errors.js'

const request = { some: 'request' }
const prefs = { language: 'fr', theme: 'light', onboardingCompleted: true, wowDirectories: [], selectedInstallation: null }
const browse = { kind: 'folder', title: 'Game folder', current: '' }

// method, its arguments, the command sent and the argument object it sends.
const METHODS = [
  ['load', [], 'load_preferences', {}],
  ['save', [prefs], 'save_preferences', { preferences: prefs }],
  ['relocate', ['/data', prefs], 'change_data_directory', { directory: '/data', preferences: prefs }],
  ['installations', [], 'list_installations', { discover: false }],
  ['installations', [true], 'list_installations', { discover: true }],
  ['addInstallation', ['/g'], 'add_installation', { path: '/g', select: false }],
  ['addInstallation', ['/g', true], 'add_installation', { path: '/g', select: true }],
  ['browsePath', [browse], 'browse_path', { request: browse }],
  ['removeInstallation', ['/g'], 'remove_installation', { path: '/g' }],
  ['selectInstallation', ['/g'], 'select_installation', { path: '/g' }],
  ['scan', ['/g', 'op'], 'scan_installation', { path: '/g', operationId: 'op' }],
  ['cancelScan', ['op'], 'cancel_scan', { operationId: 'op' }],
  ['prepareExport', [request], 'prepare_export', { request }],
  ['runExport', [request], 'run_export', { request }],
  ['exportDefaults', [], 'export_defaults', {}],
  ['analyzeImport', [request], 'analyze_import', { request }],
  ['runImport', [request], 'run_import', { request }],
  ['importRecoveries', [], 'import_recoveries', {}],
  ['recoverImport', [request], 'recover_import', { request }],
  ['compare', [request], 'compare_installations', { request }],
  ['history', [], 'operation_history', {}],
  ['backupDetail', ['b1'], 'backup_detail', { id: 'b1' }],
  ['verifyBackup', ['b1', 'op'], 'verify_backup', { id: 'b1', operationId: 'op' }],
  ['deleteBackup', ['b1', 'op', true], 'delete_backup', { id: 'b1', operationId: 'op', confirmed: true }],
  ['prepareRestore', ['b1', 'op'], 'prepare_restore', { id: 'b1', operationId: 'op' }],
  ['restoreBackup', ['p1', 'op', true], 'restore_backup', { request: { planId: 'p1', operationId: 'op', confirmed: true } }],
  ['readLog', [], 'read_technical_log', {}],
  ['setLogLevel', ['detailed'], 'set_technical_log_level', { level: 'detailed' }],
  ['clearLog', [true], 'clear_technical_log', { confirmed: true }],
]

describe('backend', () => {
  let shell
  beforeEach(() => {
    shell = installFakeShell()
  })

  it('has one method per command, 27 in all', () => {
    expect(Object.keys(backend).sort()).toEqual([...new Set(METHODS.map(([m]) => m))].sort())
    expect(Object.keys(backend)).toHaveLength(27)
  })

  it.each(METHODS)('%s(%j) sends %s with exactly its argument object', async (method, args, command, sent) => {
    shell.on(command, { answered: command })
    await expect(backend[method](...args)).resolves.toEqual({ answered: command })
    expect(shell.calls).toEqual([{ command, args: sent }])
  })

  it('rejects with the failure value the native side sends', async () => {
    const appError = { code: 'SCAN_LIMIT', messageKey: 'errors.scanLimit', context: 'entries' }
    shell.fail('scan_installation', appError)
    await expect(backend.scan('/g', 'op')).rejects.toBe(appError)
  })

  it('a command the native side does not have yet reads as a lost connection', async () => {
    const failure = await backend.compare(request).catch((f) => f)
    expect(failure).toBe('Command compare_installations not found')
    expect(normalizeError(failure)).toEqual({ code: 'CONNECTION', messageKey: 'errors.connection' })
  })

  it('rejects every call when the page runs without the desktop shell', async () => {
    delete window.__varnwick
    const failure = await backend.load().catch((f) => f)
    expect(failure).toBeInstanceOf(Error)
    expect(messageKeyOf(failure)).toBe('errors.connection')
    await expect(listenEvent('operation-progress', () => {})).rejects.toBeInstanceOf(Error)
  })
})

describe('listenEvent', () => {
  it('passes each payload alone to the callback until the subscription is ended', async () => {
    const shell = installFakeShell()
    const heard = []
    const stop = await listenEvent('operation-progress', (...args) => heard.push(args))
    shell.emit('operation-progress', { operationId: 'a' })
    shell.emit('operation-finished', { operationId: 'a' })
    stop()
    shell.emit('operation-progress', { operationId: 'b' })
    expect(heard).toEqual([[{ operationId: 'a' }]])
    expect(shell.listenerCount('operation-progress')).toBe(0)
  })
})

describe('failure values', () => {
  const appError = { code: 'IMPORT_ROLLED_BACK', messageKey: 'import.rolledBack', context: 'import.changed' }
  // failure, normalizeError, messageKeyOf with the fallback "browse.error"
  const CASES = [
    ['an AppError with context', appError, appError, 'import.rolledBack'],
    ['an AppError without context', { code: 'CANCELLED', messageKey: 'scan.cancelled' },
      { code: 'CANCELLED', messageKey: 'scan.cancelled' }, 'scan.cancelled'],
    ['the argument refusal text', 'invalid args `request` for command `browse_path`: missing field `kind`',
      { code: 'CONNECTION', messageKey: 'errors.connection' }, 'browse.error'],
    ['a thrown error', new TypeError('postMessage failed'), { code: 'CONNECTION', messageKey: 'errors.connection' },
      'browse.error'],
    ['null', null, { code: 'CONNECTION', messageKey: 'errors.connection' }, 'browse.error'],
    ['nothing', undefined, { code: 'CONNECTION', messageKey: 'errors.connection' }, 'browse.error'],
    ['an object whose key is not text', { code: 'X', messageKey: 7 }, { code: 'CONNECTION', messageKey: 'errors.connection' },
      'browse.error'],
  ]

  it.each(CASES)('%s', (_, failure, normalized, key) => {
    expect(normalizeError(failure)).toEqual(normalized)
    if (normalized === appError) expect(normalizeError(failure)).toBe(failure) // used unchanged
    expect(messageKeyOf(failure, 'browse.error')).toBe(key)
    expect(messageKeyOf(failure)).toBe(key === 'browse.error' ? 'errors.connection' : key)
  })

  it('never shares one connection error object between failures', () => {
    const a = normalizeError('x')
    a.context = 'changed by a store'
    expect(normalizeError('y')).toEqual({ code: 'CONNECTION', messageKey: 'errors.connection' })
  })
})
