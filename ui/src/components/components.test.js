import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'
import { createAppI18n } from '../i18n/index.js'
import { useInventoryStore } from '../stores/inventory.js'
import { deferred, installFakeShell, settle } from '../testing/fakeShell.js'
import { createAppVuetify } from '../vuetify.js'
import AppIcon, { SHAPES } from './AppIcon.vue'
import BrowsePath from './BrowsePath.vue'
import EmblemArt from './EmblemArt.vue'
import NameText from './NameText.vue'
import PathText from './PathText.vue'
import ScanStatus from './ScanStatus.vue'

let shell
let pinia
let i18n
beforeEach(() => {
  shell = installFakeShell()
  pinia = createPinia()
  setActivePinia(pinia)
  i18n = createAppI18n()
})
const plugins = () => [pinia, i18n, createAppVuetify()]

describe('AppIcon', () => {
  const NAMES = ['dashboard', 'addons', 'export', 'import', 'compare', 'backups', 'settings', 'globe', 'check',
    'chevron', 'sun', 'moon', 'folder']

  it('draws each of its thirteen shapes differently, as a line drawing hidden from assistive technology', () => {
    expect(Object.keys(SHAPES).sort()).toEqual([...NAMES].sort())
    const drawings = NAMES.map((name) => {
      const svg = mount(AppIcon, { props: { name } }).get('svg')
      expect(svg.attributes()).toMatchObject({ width: '22', height: '22', viewBox: '0 0 24 24', fill: 'none',
        stroke: 'currentColor', 'stroke-width': '1.6', 'stroke-linecap': 'round', 'stroke-linejoin': 'round',
        'aria-hidden': 'true', focusable: 'false' })
      return svg.findAll('path').map((p) => p.attributes('d')).join(' ')
    })
    expect(new Set(drawings).size).toBe(13)
  })

  it('draws the addons icon for a name it does not know, at the size asked for', () => {
    const svg = mount(AppIcon, { props: { name: 'no-such-icon', size: 17 } }).get('svg')
    expect(svg.attributes('data-icon')).toBe('addons')
    expect(svg.attributes('width')).toBe('17')
  })
})

describe('NameText', () => {
  it.each([
    ['Äußerst_Ausführliche_Schlachtzugsanzeige', ['Äußerst_', 'Ausführliche_', 'Schlachtzugsanzeige']],
    ['Broker_CurrencyTrackerExtended', ['Broker_', 'Currency', 'Tracker', 'Extended']],
    ['DBM-Raids-TheWarWithin', ['DBM-', 'Raids-', 'The', 'War', 'Within']],
    ['v2024.09.17-alpha3', ['v2024.', '09.', '17-', 'alpha3']],
    ['ElvUI', ['ElvUI']],
    ['STORAGE_UNAVAILABLE', ['STORAGE_', 'UNAVAILABLE']],
  ])('%s breaks only between its parts and reads as written', (text, parts) => {
    const span = mount(NameText, { props: { text } }).get('span')
    expect(span.text()).toBe(text)
    expect([...span.element.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).filter(Boolean))
      .toEqual(parts)
    expect(span.findAll('wbr')).toHaveLength(parts.length - 1)
  })
})

describe('PathText', () => {
  it.each([
    ['/home/player/Games/World of Warcraft/_retail_', ['/', 'home/', 'player/', 'Games/', 'World of Warcraft/', '_retail_']],
    ['WTF/Config.wtf', ['WTF/', 'Config.wtf']],
    ['C:\\Games\\WoW', ['C:\\', 'Games\\', 'WoW']],
    ['Config.wtf', ['Config.wtf']],
  ])('%s breaks only after its separators and reads as written', (path, parts) => {
    const code = mount(PathText, { props: { path } }).get('code')
    expect(code.text()).toBe(path)
    expect([...code.element.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).filter(Boolean))
      .toEqual(parts)
    expect(code.findAll('wbr')).toHaveLength(parts.length - 1)
  })
})

describe('EmblemArt', () => {
  it('draws the emblem at its size over a line drawing in the gold tone, hidden from assistive technology', () => {
    const art = mount(EmblemArt, { props: { size: 96, imageClass: 'card-art' } })
    const img = art.get('img')
    expect([img.attributes('width'), img.attributes('height'), img.attributes('alt'), img.classes()])
      .toEqual(['96', '96', '', ['card-art']])
    const drawing = art.get('svg')
    expect(drawing.attributes('aria-hidden')).toBe('true')
    expect(drawing.findAll('circle').length).toBeGreaterThanOrEqual(3)
    expect(drawing.findAll('path[stroke-dasharray]')).toHaveLength(1)
    expect(art.element.style.getPropertyValue('--emblem-size')).toBe('96px')
  })
})

describe('BrowsePath', () => {
  const mountButton = (props) => mount(BrowsePath, { props: { kind: 'folder', label: 'Game folder', ...props },
    global: { plugins: plugins() } })

  it('asks for the picker with the empty text when there is no current path, and emits the pick', async () => {
    shell.on('browse_path', '/games/wow/_retail_')
    const wrapper = mountButton()
    const button = wrapper.get('button')
    expect(button.attributes('type')).toBe('button')
    expect(button.attributes('aria-label')).toBe('Browse · Game folder')
    await button.trigger('click')
    await settle()
    expect(shell.callsOf('browse_path')).toEqual([{ request: { kind: 'folder', title: 'Game folder', current: '' } }])
    expect(wrapper.emitted('picked')).toEqual([['/games/wow/_retail_']])
  })

  it('sends the installation and the source profile only when given, and a cancelled picker changes nothing',
    async () => {
      shell.on('browse_path', null)
      const wrapper = mountButton({ kind: 'profile', label: 'Destination profile', current: 'WTF/Account/A',
        installation: '/games/wow/_retail_', sourceProfile: 'WTF/Account/B' })
      await wrapper.get('button').trigger('click')
      await settle()
      expect(shell.callsOf('browse_path')).toEqual([{ request: { kind: 'profile', title: 'Destination profile',
        current: 'WTF/Account/A', installation: '/games/wow/_retail_', sourceProfile: 'WTF/Account/B' } }])
      expect(wrapper.emitted('picked')).toBeUndefined()
    })

  it('opens one picker at a time and shows a failure beside the button', async () => {
    const reply = deferred()
    shell.on('browse_path', () => reply.promise)
    const wrapper = mountButton()
    await wrapper.get('button').trigger('click')
    expect(wrapper.get('button').attributes('disabled')).toBeDefined()
    await wrapper.get('button').trigger('click')
    reply.reject({ code: 'FILE_DIALOG', messageKey: 'browse.error' })
    await settle()
    expect(shell.callsOf('browse_path')).toHaveLength(1)
    expect(wrapper.get('.v-alert').text()).toBe('Could not open the system picker. You can enter the path manually.')
    expect(wrapper.get('button').attributes('disabled')).toBeUndefined()
    shell.fail('browse_path', 'invalid args `request` for command `browse_path`: title too long')
    await wrapper.get('button').trigger('click')
    await settle()
    expect(wrapper.get('.v-alert').text()).toBe('Could not open the system picker. You can enter the path manually.')
  })

  it('does nothing while disabled', async () => {
    const wrapper = mountButton({ disabled: true })
    await wrapper.get('button').trigger('click')
    expect(shell.calls).toEqual([])
  })
})

describe('ScanStatus', () => {
  const mountStatus = () => mount(ScanStatus, { global: { plugins: plugins() } })
  const selectOne = (store) => {
    store.installations = [{ path: '/g', variant: 'retail', valid: true, available: true }]
    store.selectedPath = '/g'
  }

  it('while a scan runs shows the files counted so far without a bar value, and cancels the scan', async () => {
    const reply = deferred()
    shell.on('scan_installation', () => reply.promise).on('cancel_scan', null)
    const store = useInventoryStore()
    selectOne(store)
    const wrapper = mountStatus()
    const scanning = store.scan()
    await settle()
    expect(wrapper.get('.progress-stage').text()).toBe('Scanning files…')
    expect(wrapper.get('.progress-count').text()).toBe('0 files')
    const { operationId } = shell.callsOf('scan_installation')[0]
    shell.emit('operation-progress', { operationId, stage: 'scan.enumerating', completedBytes: 0, totalBytes: 0,
      completedFiles: 12345, totalFiles: 0, cancellable: false })
    i18n.global.locale.value = 'de'
    await settle()
    expect(wrapper.get('.progress-count').text()).toBe('12.345 Dateien')
    expect(wrapper.get('progress').attributes('value')).toBeUndefined()
    await wrapper.get('.progress-row button').trigger('click') // a scan's cancel is always accepted
    expect(shell.callsOf('cancel_scan')).toEqual([{ operationId }])
    reply.reject({ code: 'CANCELLED', messageKey: 'scan.cancelled' })
    await scanning
    await settle()
    expect(wrapper.find('.progress-row').exists()).toBe(false)
    expect(wrapper.get('[role="status"]').text()).toBe('Prüfung abgebrochen.')
  })

  it.each([
    ['en', 1, '1 file'], ['en', 0, '0 files'], ['es', 1, '1 archivo'], ['es', 0, '0 archivos'],
    ['fr', 0, '0 fichier'], ['fr', 1, '1 fichier'], ['fr', 2, '2 fichiers'], ['de', 1, '1 Datei'],
    ['de', 1000, '1.000 Dateien'],
  ])('in %s counts %i files as "%s"', async (language, files, text) => {
    shell.on('scan_installation', () => deferred().promise)
    const store = useInventoryStore()
    selectOne(store)
    const wrapper = mountStatus()
    i18n.global.locale.value = language
    store.scan()
    await settle()
    const { operationId } = shell.callsOf('scan_installation')[0]
    shell.emit('operation-progress', { operationId, stage: 'scan.enumerating', completedBytes: 0, totalBytes: 0,
      completedFiles: files, totalFiles: 0, cancellable: true })
    await settle()
    expect(wrapper.get('.progress-count').text()).toBe(text)
  })

  it('shows an error by its key, and a partial inventory with its warnings', async () => {
    const store = useInventoryStore()
    store.error = 'errors.scanBusy'
    store.inventory = { installation: { path: '/g' }, complete: false, warnings: [
      { path: 'Interface/AddOns/Broken/Broken.toc', messageKey: 'errors.tocRead' },
      { path: 'WTF/Account/A/link', messageKey: 'errors.scanLink' }] }
    const wrapper = mountStatus()
    await settle()
    expect(wrapper.get('.v-alert').text()).toBe('Another operation is in progress.')
    expect(wrapper.get('.scan-partial p').text()).toBe('Partial inventory: some files could not be examined.')
    expect(wrapper.get('summary').text()).toBe('Details (2)')
    expect(wrapper.findAll('li').map((li) => li.text())).toEqual([
      'The TOC file could not be read as UTF-8 text. Interface/AddOns/Broken/Broken.toc',
      'A symbolic link or junction was skipped. WTF/Account/A/link'])
    expect(wrapper.get('li code').text()).toBe('Interface/AddOns/Broken/Broken.toc')
    store.inventory = { ...store.inventory, complete: true }
    await settle()
    expect(wrapper.find('.scan-partial').exists()).toBe(false)
  })
})
