// Installations, an inventory and the mounted shell for the tests of the export and import views.
import { installFakeShell, preferencesView, settle } from './fakeShell.js'
import { mountApp } from './mountApp.js'

export const RETAIL = '/prefix/drive_c/Program Files (x86)/World of Warcraft/_retail_'
export const CLASSIC = '/prefix/drive_c/Program Files (x86)/World of Warcraft/_classic_'

const record = (path, variant, valid = true) => ({ path, variant, valid, available: true })

export const transferInventory = (path = RETAIL) => ({
  installation: record(path, 'retail'),
  gameVersion: '11.0.5',
  addons: [
    { id: 'Atlas', sizeBytes: 2048, fileCount: 3, modifiedMs: 1, tocs: [], activeToc: null, relatedModules: [],
      sharedVariables: [] },
    { id: 'Atlas_Options', sizeBytes: 1024, fileCount: 1, modifiedMs: 1, tocs: [], activeToc: null,
      relatedModules: [], sharedVariables: [] },
  ],
  groups: [{ id: 'Atlas', moduleIds: ['Atlas', 'Atlas_Options'] }],
  profiles: {
    accounts: [
      { name: 'ALICE', realms: [{ name: 'Silvermoon', characters: ['Hero', 'Mage'] }] },
      { name: 'BOB', realms: [{ name: 'Draenor', characters: [] }] },
    ],
    configurations: [
      { path: 'WTF/Account/ALICE/SavedVariables/Atlas.lua', sizeBytes: 10, scope: 'account', addonIds: ['Atlas'],
        shared: false },
      { path: 'WTF/Config.wtf', sizeBytes: 10, scope: 'installation', addonIds: [], shared: true },
    ],
  },
  warnings: [],
  complete: true,
})

// Two valid installations, the first selected; a scan answers the inventory of the scanned path.
export function withInstallations(shell, { selected = RETAIL, processStatus = 'not_running' } = {}) {
  let selectedPath = selected
  const view = () => ({ installations: [record(RETAIL, 'retail'), record(CLASSIC, 'classic'),
    record('/gone', 'retail', false)], selectedPath })
  shell.on('list_installations', view)
  shell.on('select_installation', ({ path }) => {
    selectedPath = path
    return view()
  })
  shell.on('add_installation', ({ path }) => {
    selectedPath = path
    return view()
  })
  shell.on('scan_installation', ({ path }) => ({ inventory: transferInventory(path), processStatus }))
}

export async function startOnboarded(shell, path) {
  shell.on('load_preferences', preferencesView({ onboardingCompleted: true }))
  const mounted = await mountApp(path)
  await settle()
  return mounted
}

// Picks a value in one of the widget set's selects.
export async function pick(wrapper, selector, value) {
  wrapper.getComponent(selector).vm.$emit('update:modelValue', value)
  await settle()
}

export const disabled = (element) => element.attributes('disabled') !== undefined

// The fake shell of the import, compare and backups views' tests: preferences are saved as sent,
// nothing needs recovery, the export defaults exist and a cancel is accepted.
export function installViewShell() {
  const shell = installFakeShell()
  shell.on('save_preferences', ({ preferences }) => preferencesView(preferences))
  shell.on('import_recoveries', [])
  shell.on('export_defaults', { suggestedPath: '/s.varnwick', lastExport: null })
  shell.on('cancel_scan', null)
  return shell
}
