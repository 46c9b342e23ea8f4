import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'
import { deferred, installFakeShell, settle } from '../testing/fakeShell.js'
import { useImportStore } from './import.js'
import { destinationSuggestions, filterFiles, sourceProfileChoices, withChoice, withMapping, withSelected }
  from './importView.js'

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/
const analysis = (planId = 'import-1') => ({ planId, summary: { files: [], writeCount: 1, backupCount: 0,
  totalBytes: 10, sourceLabel: 'Retail', sourceVariant: 'retail', destinationVariant: 'retail', addons: [],
  relocated: false, processStatus: 'not_running' } })
const applied = () => ({ written: 1, backup: '/data/import-operations/1-2-0', stagingRetained: false })
const pendingOne = () => [{ id: '1-2-0', createdMs: 1, root: '/games/_retail_', fileCount: 1, files: ['WTF/Config.wtf'] }]

let shell
let store
beforeEach(() => {
  setActivePinia(createPinia())
  shell = installFakeShell()
  store = useImportStore()
  store.archive = '  /home/player/a.varnwick '
  store.destination = '/games/_retail_'
  shell.on('import_recoveries', [])
})

async function analysed(review) {
  shell.on('analyze_import', analysis())
  await store.analyze(review)
}

describe('import store: analysis', () => {
  it('sends the trimmed archive, the destination, a copy of the options and a fresh id', async () => {
    const reply = deferred()
    shell.on('analyze_import', () => reply.promise)
    store.options = { mode: 'compare', selected: ['a'], choices: [{ path: 'a', action: 'skip' }],
      mappings: [{ source: 'WTF/Account/A', destination: 'WTF/Account/B' }] }
    const sent = JSON.parse(JSON.stringify(store.options))
    const running = store.analyze(true)
    store.options.selected.push('edited meanwhile')
    await settle()
    const [{ request }] = shell.callsOf('analyze_import')
    expect(Object.keys(request)).toEqual(['archive', 'destination', 'options', 'operationId'])
    expect(request).toMatchObject({ archive: '/home/player/a.varnwick', destination: '/games/_retail_', options: sent })
    expect(Object.keys(request.options)).toEqual(['mode', 'selected', 'choices', 'mappings'])
    expect(request.operationId).toMatch(UUID)
    reply.resolve(analysis())
    await running
    expect([store.preview, store.reviewed]).toEqual([analysis(), true])
  })

  it('keeps the shown analysis until the answer, and only a review answer counts as reviewed', async () => {
    await analysed(true)
    const reply = deferred()
    shell.on('analyze_import', () => reply.promise)
    const running = store.analyze(false)
    expect([store.preview, store.reviewed]).toEqual([analysis(), false])
    reply.resolve(analysis('import-2'))
    await running
    expect([store.preview.planId, store.reviewed]).toEqual(['import-2', false])
  })

  it.each([
    [{ code: 'INVALID_ARCHIVE', messageKey: 'export.invalidArchive' }],
    [{ code: 'FORMAT_VERSION', messageKey: 'export.formatVersion' }],
    [{ code: 'UNAUTHORIZED_INSTALLATION', messageKey: 'errors.invalidInstallation' }],
    [{ code: 'IMPORT_FAILED', messageKey: 'import.mappingInvalid' }],
    [{ code: 'IMPORT_FAILED', messageKey: 'import.mappingCollision', context: 'WTF/Account/B' }],
    [{ code: 'IMPORT_FAILED', messageKey: 'import.unsafePath', context: 'Interface/AddOns/x' }],
    [{ code: 'IMPORT_FAILED', messageKey: 'import.inventoryOnly' }],
    [{ code: 'IMPORT_IO', messageKey: 'import.io' }],
    [{ code: 'OPERATION_BUSY', messageKey: 'errors.scanBusy' }],
  ])('a refused analysis (%o) leaves no analysis and no review', async (failure) => {
    await analysed(true)
    shell.fail('analyze_import', failure)
    await store.analyze(true)
    expect([store.preview, store.reviewed, store.error, store.cancelled]).toEqual([null, false, failure, false])
  })

  it('a cancelled analysis is a cancellation; a cancel before sending sends nothing', async () => {
    shell.fail('analyze_import', { code: 'CANCELLED', messageKey: 'export.cancelled' })
    await store.analyze()
    expect([store.cancelled, store.error]).toEqual([true, null])
    shell.on('analyze_import', analysis())
    const running = store.analyze()
    await store.cancel()
    await running
    expect(shell.callsOf('analyze_import')).toHaveLength(1)
    expect([store.cancelled, store.preview]).toEqual([true, null])
  })
})

describe('import store: run', () => {
  it.each([
    ['not reviewed', false, true],
    ['without consent', true, false],
  ])('sends nothing %s', async (_, review, consent) => {
    await analysed(review)
    shell.on('run_import', applied())
    await store.execute(consent)
    expect(shell.callsOf('run_import')).toEqual([])
  })

  it('sends the reviewed plan with the consent, keeps the result and reloads the recoveries', async () => {
    await analysed(true)
    shell.on('run_import', applied())
    await store.execute(true)
    const [{ request }] = shell.callsOf('run_import')
    expect(Object.keys(request)).toEqual(['planId', 'operationId', 'confirmed'])
    expect(request).toMatchObject({ planId: 'import-1', confirmed: true })
    expect([store.result, store.preview, store.reviewed]).toEqual([applied(), null, false])
    expect(shell.callsOf('import_recoveries')).toEqual([{}])
  })

  it.each([
    [{ code: 'INVALID_PLAN', messageKey: 'import.selectionInvalid' }],
    [{ code: 'IMPORT_FAILED', messageKey: 'import.changed', context: 'WTF/Config.wtf' }],
    [{ code: 'IMPORT_FAILED', messageKey: 'import.running' }],
    [{ code: 'IMPORT_FAILED', messageKey: 'import.processUnknown' }],
    [{ code: 'IMPORT_FAILED', messageKey: 'import.pendingRecovery' }],
    [{ code: 'IMPORT_FAILED', messageKey: 'import.busy' }],
    [{ code: 'IMPORT_FAILED', messageKey: 'import.noSpace' }],
    [{ code: 'IMPORT_DATA', messageKey: 'import.dataInsideGame' }],
    [{ code: 'IMPORT_ROLLED_BACK', messageKey: 'import.rolledBack', context: 'import.verifyFailed' }],
    [{ code: 'IMPORT_FAILED', messageKey: 'import.recoveryRequired', context: '1700000000000-42-0' }],
    [{ code: 'IMPORT_IO', messageKey: 'import.recoveryRequired' }],
  ])('a failed run (%o) uses up the plan and reloads the recoveries', async (failure) => {
    await analysed(true)
    shell.fail('run_import', failure)
    shell.on('import_recoveries', pendingOne())
    await store.execute(true)
    expect([store.result, store.preview, store.reviewed, store.error]).toEqual([null, null, false, failure])
    expect(store.recoveries).toEqual(pendingOne())
  })
})

describe('import store: recovery', () => {
  it('recovers with the consent, clears the import state, marks it recovered and reloads the list', async () => {
    await analysed(true)
    shell.on('import_recoveries', pendingOne())
    await store.refreshRecoveries()
    shell.on('recover_import', null)
    shell.on('import_recoveries', [])
    await store.recover('1-2-0', true)
    const [{ request }] = shell.callsOf('recover_import')
    expect(Object.keys(request)).toEqual(['id', 'operationId', 'confirmed'])
    expect(request).toMatchObject({ id: '1-2-0', confirmed: true })
    expect([store.recovered, store.preview, store.reviewed, store.recoveries]).toEqual([true, null, false, []])
  })

  it.each([
    [{ code: 'RECOVERY_INVALID', messageKey: 'import.recoveryInvalid' }],
    [{ code: 'IMPORT_FAILED', messageKey: 'import.recoveryConflict', context: 'WTF/Config.wtf' }],
    [{ code: 'IMPORT_FAILED', messageKey: 'import.backupInvalid' }],
    [{ code: 'IMPORT_FAILED', messageKey: 'import.confirmRequired' }],
    [{ code: 'IMPORT_IO', messageKey: 'import.recoveryRequired' }],
  ])('a failed recovery (%o) is not marked recovered, keeps the analysis and reloads the list', async (failure) => {
    await analysed(false)
    shell.fail('recover_import', failure)
    shell.on('import_recoveries', pendingOne())
    await store.recover('1-2-0', true)
    expect([store.recovered, store.error, store.recoveries]).toEqual([false, failure, pendingOne()])
    expect(store.preview).toEqual(analysis())
  })

  it('a failed reload of the recoveries keeps the list and shows the failure', async () => {
    shell.on('import_recoveries', pendingOne())
    await store.refreshRecoveries()
    shell.fail('import_recoveries', { code: 'STORAGE_UNAVAILABLE', messageKey: 'errors.storage' })
    await expect(store.refreshRecoveries()).resolves.toBe(false)
    expect([store.recoveries, store.error?.messageKey]).toEqual([pendingOne(), 'errors.storage'])
  })

  it('reset clears everything but the archive and destination, and nothing while an operation runs', async () => {
    await analysed(true)
    store.options = { mode: 'selective', selected: ['x'], choices: [], mappings: [] }
    const reply = deferred()
    shell.on('analyze_import', () => reply.promise)
    const running = store.analyze()
    store.reset()
    expect(store.options.mode).toBe('selective')
    reply.resolve(analysis())
    await running
    store.error = { code: 'X', messageKey: 'import.io' }
    store.reset()
    expect([store.preview, store.reviewed, store.result, store.recovered, store.error, store.cancelled, store.options])
      .toEqual([null, false, null, false, null, false, { mode: 'restore', selected: [], choices: [], mappings: [] }])
    expect([store.archive, store.destination]).toEqual(['  /home/player/a.varnwick ', '/games/_retail_'])
  })
})

describe('import choices', () => {
  it.each([
    [['WTF/Account/Acct/SavedVariables/x.lua'], ['Acct']],
    [['WTF/Account/Acct/Realm/Char/SavedVariables/x.lua'], ['Acct', 'Acct/Realm', 'Acct/Realm/Char']],
    [['WTF/Account/Acct/file.txt'], ['Acct']],
    [['WTF/Account/Acct/Realm/Char/deeper/more/x.lua'], ['Acct', 'Acct/Realm', 'Acct/Realm/Char']],
    [['WTF/Config.wtf', 'Interface/AddOns/A/a.lua', 'WTF/Account/B/x', 'WTF/Account/A/x', 'WTF/Account/B/y'],
      ['B', 'A']],
  ])('source profiles of %o are %o', (sources, titles) => {
    const choices = sourceProfileChoices(sources.map((source) => ({ source })))
    expect(choices.map((c) => c.title)).toEqual(titles)
    expect(choices.map((c) => c.value)).toEqual(titles.map((title) => `WTF/Account/${title}`))
  })

  it('suggests every account, realm and character path of the destination', () => {
    const inventory = { profiles: { accounts: [{ name: 'A', realms: [{ name: 'R', characters: ['C', 'D'] }] },
      { name: 'B', realms: [] }] } }
    expect(destinationSuggestions(inventory)).toEqual(['WTF/Account/A', 'WTF/Account/A/R', 'WTF/Account/A/R/C',
      'WTF/Account/A/R/D', 'WTF/Account/B'])
    expect(destinationSuggestions(null)).toEqual([])
  })

  it('keeps one choice per file, the latest last; one mapping per source; each selected path once', () => {
    const twice = withChoice(withChoice(withChoice([], 'a', 'keep'), 'b', 'skip'), 'a', 'replace')
    expect(twice).toEqual([{ path: 'b', action: 'skip' }, { path: 'a', action: 'replace' }])
    expect(withMapping([{ source: 'S', destination: 'X' }, { source: 'T', destination: 'Y' }], 'S', '  Z '))
      .toEqual([{ source: 'T', destination: 'Y' }, { source: 'S', destination: 'Z' }])
    expect(withSelected(['b', 'a'], ['a', 'c', 'c'])).toEqual(['b', 'a', 'c'])
  })

  it.each([
    [{ text: 'ADDONS/a', status: 'all', category: 'all' }, ['Interface/AddOns/A/a.lua']],
    [{ text: 'b/new', status: 'all', category: 'all' }, ['WTF/Account/A/x']], // the destination's path counts
    [{ text: '', status: 'conflict', category: 'all' }, ['WTF/Config.wtf']],
    [{ text: '', status: 'all', category: 'settings' }, ['WTF/Config.wtf', 'WTF/Account/A/x']],
    [{ text: '', status: 'all', category: 'addons' }, ['Interface/AddOns/A/a.lua']],
    [{ text: ' a', status: 'all', category: 'all' }, []], // the filter text is not trimmed
  ])('filters %o to %o', (filters, sources) => {
    const files = [
      { source: 'WTF/Config.wtf', destination: 'WTF/Config.wtf', status: 'conflict' },
      { source: 'Interface/AddOns/A/a.lua', destination: 'Interface/AddOns/A/a.lua', status: 'same' },
      { source: 'WTF/Account/A/x', destination: 'WTF/Account/B/new/x', status: 'new' },
    ]
    expect(filterFiles(files, filters, 'en').map((f) => f.source)).toEqual(sources)
  })
})
