import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'
import { deferred, installFakeShell, preferencesView, settle } from '../testing/fakeShell.js'
import { useExportStore } from './export.js'
import { useInventoryStore } from './inventory.js'
import { usePreferencesStore } from './preferences.js'

let shell
beforeEach(() => {
  setActivePinia(createPinia())
  shell = installFakeShell()
})

describe('preferences store', () => {
  it('takes the whole answer of a load, and is loaded afterwards', async () => {
    shell.on('load_preferences', preferencesView({ language: 'fr' }, { warningKey: 'errors.corruptPreferences' }))
    const store = usePreferencesStore()
    await expect(store.load()).resolves.toBe(true)
    expect(store.preferences.language).toBe('fr')
    expect(store.dataDirectory).toBe('/home/player/VarnwickData')
    expect([store.writable, store.warning, store.loaded, store.busy])
      .toEqual([true, 'errors.corruptPreferences', true, false])
  })

  it('keeps the initial record after a failed load, shows the failure and is loaded all the same', async () => {
    const store = usePreferencesStore()
    await expect(store.load()).resolves.toBe(false) // no native command: the shell answers "not found"
    expect(store.preferences).toEqual({ language: 'en', theme: 'dark', onboardingCompleted: false,
      wowDirectories: [], selectedInstallation: null })
    expect([store.writable, store.warning, store.loaded]).toEqual([false, 'errors.connection', true])
  })

  it('sends the whole record, refuses a second call while one runs, and a success clears the warning', async () => {
    const store = usePreferencesStore()
    store.warning = 'errors.storage'
    const reply = deferred()
    shell.on('save_preferences', () => reply.promise)
    const record = { ...store.preferences, theme: 'light' }
    const saving = store.save(record)
    expect(store.busy).toBe(true)
    await expect(store.save({ ...record, theme: 'dark' })).resolves.toBe(false)
    reply.resolve(preferencesView({ theme: 'light' }))
    await expect(saving).resolves.toBe(true)
    expect(shell.callsOf('save_preferences')).toEqual([{ preferences: record }])
    expect([store.preferences.theme, store.warning, store.busy]).toEqual(['light', null, false])
  })

  it('relocates with a copy of the current record and shows a refusal by its key', async () => {
    shell.on('load_preferences', preferencesView({ language: 'de', onboardingCompleted: true }))
    shell.fail('change_data_directory', { code: 'IMPORT_PENDING', messageKey: 'import.pendingRecovery' })
    const store = usePreferencesStore()
    await store.load()
    await expect(store.relocate('/mnt/elsewhere')).resolves.toBe(false)
    expect(shell.callsOf('change_data_directory')).toEqual([{ directory: '/mnt/elsewhere',
      preferences: preferencesView({ language: 'de', onboardingCompleted: true }).preferences }])
    expect([store.warning, store.dataDirectory]).toEqual(['import.pendingRecovery', '/home/player/VarnwickData'])
  })
})

const record = (path, valid = true) => ({ path, variant: 'retail', valid, available: true })
const listed = (paths, selectedPath) => ({ installations: paths.map((p) => record(p)), selectedPath })
const inventoryOf = (path, extra = {}) => ({ installation: { path }, complete: true, warnings: [], ...extra })

describe('inventory store', () => {
  it('lists, then scans the selected installation once with a fresh operation id', async () => {
    shell.on('list_installations', listed(['/a', '/b'], '/a'))
    shell.on('scan_installation', ({ path }) => ({ inventory: inventoryOf(path), processStatus: 'not_running' }))
    const store = useInventoryStore()
    await store.initialize()
    await store.initialize() // once a list call has succeeded, nothing more
    expect(shell.callsOf('list_installations')).toEqual([{ discover: false }])
    const scans = shell.callsOf('scan_installation')
    expect(scans).toHaveLength(1)
    expect(scans[0].path).toBe('/a')
    expect([store.inventory.installation.path, store.processStatus, store.scanning]).toEqual(['/a', 'not_running', false])
  })

  it('shows the scan\'s own progress and drops reports of other operations', async () => {
    shell.on('list_installations', listed(['/a'], '/a'))
    const reply = deferred()
    shell.on('scan_installation', () => reply.promise)
    const store = useInventoryStore()
    const starting = store.initialize()
    await settle()
    expect(store.scanning).toBe(true)
    const { operationId } = shell.callsOf('scan_installation')[0]
    shell.emit('operation-progress', { operationId: 'someone-else', stage: 'export.hashing', completedFiles: 9 })
    expect(store.progress).toBeNull()
    shell.emit('operation-progress', { operationId, stage: 'scan.enumerating', completedFiles: 3, cancellable: true })
    expect(store.progress.completedFiles).toBe(3)
    reply.resolve({ inventory: inventoryOf('/a'), processStatus: 'running' })
    await starting
    expect([store.scanning, store.progress, store.processStatus]).toEqual([false, null, 'running'])
  })

  it('a cancelled scan is a notice, not an error; a cancel before the command sends nothing', async () => {
    shell.on('select_installation', listed(['/a'], '/a')).on('cancel_scan', null)
    shell.fail('scan_installation', { code: 'CANCELLED', messageKey: 'scan.cancelled' })
    const store = useInventoryStore()
    await store.choose('/a')
    expect([store.notice, store.error]).toEqual(['scan.cancelled', null])
    const scanning = store.scan()
    store.cancel()
    await scanning
    expect(shell.callsOf('scan_installation')).toHaveLength(1)
    expect(shell.callsOf('cancel_scan')).toEqual([])
    expect([store.notice, store.error, store.scanning]).toEqual(['scan.cancelled', null, false])
  })

  it('drops a scan result that arrives after the selection changed, and the inventory of another selection', async () => {
    shell.on('list_installations', listed(['/a', '/b'], '/a'))
    const reply = deferred()
    shell.on('scan_installation', () => reply.promise)
    const store = useInventoryStore()
    store.inventory = inventoryOf('/a')
    const starting = store.initialize()
    await settle()
    store.selectedPath = '/b' // as a list call answered while the scan ran would
    reply.resolve({ inventory: inventoryOf('/a', { complete: false }), processStatus: 'running' })
    await starting
    expect(store.inventory.complete).toBe(true)
    expect(store.processStatus).toBe('unknown')
    shell.on('remove_installation', listed(['/b'], null))
    await expect(store.remove('/a')).resolves.toBe(true)
    expect([store.selectedPath, store.inventory]).toEqual([null, null])
  })

  it('shows list failures by key and an empty discovery as a notice', async () => {
    shell.fail('add_installation', { code: 'INVALID_INSTALLATION', messageKey: 'errors.invalidInstallation' })
    shell.on('list_installations', listed([], null))
    const store = useInventoryStore()
    await expect(store.add('/not/a/game')).resolves.toBe(false)
    expect(store.error).toBe('errors.invalidInstallation')
    await store.refresh(true)
    expect([store.error, store.notice]).toEqual([null, 'installations.none'])
    expect(shell.callsOf('add_installation')).toEqual([{ path: '/not/a/game', select: false }])
  })
  it('a cancel after the command went out asks the native side to stop that scan; list calls wait for the scan',
    async () => {
      shell.on('list_installations', listed(['/a'], '/a')).on('cancel_scan', null)
      const reply = deferred()
      shell.on('scan_installation', () => reply.promise)
      const store = useInventoryStore()
      const starting = store.initialize()
      await settle()
      await expect(store.refresh(true)).resolves.toBe(false)
      await expect(store.remove('/a')).resolves.toBe(false)
      await store.cancel()
      const { operationId } = shell.callsOf('scan_installation')[0]
      expect(shell.callsOf('cancel_scan')).toEqual([{ operationId }])
      reply.reject({ code: 'CANCELLED', messageKey: 'scan.cancelled' })
      await starting
      expect([store.notice, store.error, store.scanning, store.busy]).toEqual(['scan.cancelled', null, false, false])
      expect(shell.callsOf('list_installations')).toEqual([{ discover: false }])
      expect(shell.callsOf('remove_installation')).toEqual([])
    })

  it('adding beside a selection keeps it and scans it again; choosing the selected one scans it again', async () => {
    shell.on('add_installation', listed(['/a', '/b'], '/a'))
      .on('select_installation', listed(['/a', '/b'], '/a'))
      .on('scan_installation', ({ path }) => ({ inventory: inventoryOf(path), processStatus: 'not_running' }))
    const store = useInventoryStore()
    await expect(store.add('/b')).resolves.toBe(true)
    await store.choose('/a')
    expect(shell.callsOf('add_installation')).toEqual([{ path: '/b', select: false }])
    expect(shell.callsOf('select_installation')).toEqual([{ path: '/a' }])
    expect(shell.callsOf('scan_installation').map((c) => c.path)).toEqual(['/a', '/a'])
    expect([store.selectedPath, store.inventory.installation.path]).toEqual(['/a', '/a'])
  })

  it('an invalid selection is not scanned and loses its inventory', async () => {
    const store = useInventoryStore()
    store.inventory = inventoryOf('/a')
    shell.on('list_installations', { installations: [record('/a', false)], selectedPath: '/a' })
    await store.initialize()
    expect(store.inventory).toBeNull()
    await expect(store.scan()).resolves.toBeNull()
    expect(shell.callsOf('scan_installation')).toEqual([])
  })
})

describe('export store defaults', () => {
  it('keeps the answered defaults, and keeps them when a later call fails', async () => {
    const defaults = { suggestedPath: '/home/player/a.varnwick', lastExport: null }
    shell.on('export_defaults', defaults)
    const store = useExportStore()
    await expect(store.loadDefaults()).resolves.toBe(true)
    expect(store.defaults).toEqual(defaults)
    shell.fail('export_defaults', { code: 'STORAGE', messageKey: 'errors.storage' })
    await expect(store.loadDefaults()).resolves.toBe(false)
    expect([store.defaults, store.error]).toEqual([defaults, { code: 'STORAGE', messageKey: 'errors.storage' }])
  })
})
