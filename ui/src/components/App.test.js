import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { deferred, installFakeShell, preferencesView, settle } from '../testing/fakeShell.js'
import { mountApp } from '../testing/mountApp.js'

let shell
let mounted
beforeEach(() => {
  shell = installFakeShell()
  shell.on('save_preferences', ({ preferences }) => preferencesView(preferences))
})
afterEach(() => mounted?.wrapper.unmount())

const start = async (path, preferences, extra) => {
  if (preferences) shell.on('load_preferences', preferencesView(preferences, extra))
  mounted = await mountApp(path)
  return mounted.wrapper
}
const themeOf = (wrapper) => wrapper.get('.v-application').classes().find((c) => c.startsWith('v-theme--'))

describe('App', () => {
  it('during onboarding shows the header and the welcome view, without sidebar or theme button', async () => {
    const wrapper = await start('/', { onboardingCompleted: false })
    expect(mounted.router.currentRoute.value.path).toBe('/welcome')
    expect(wrapper.get('[data-test="product-name"]').text()).toBe('Varnwick')
    expect(wrapper.text()).toContain('WORLD OF WARCRAFT')
    expect(wrapper.get('h1').text()).toBe('Welcome to Varnwick')
    expect(wrapper.find('[data-test="sidebar"]').exists()).toBe(false)
    expect(wrapper.find('[data-test="theme-button"]').exists()).toBe(false)
    expect(wrapper.find('.app-body--onboarding').exists()).toBe(true)
  })

  it('once onboarded shows the seven sections in order and marks the current one', async () => {
    const wrapper = await start('/export', { onboardingCompleted: true })
    const links = wrapper.findAll('[data-test="sidebar"] a')
    expect(links.map((a) => a.text())).toEqual(['Dashboard', 'Addons', 'Export', 'Import', 'Compare', 'Backups', 'Settings'])
    expect(links.map((a) => a.attributes('href'))).toEqual(['/dashboard', '/addons', '/export', '/import', '/compare',
      '/backups', '/settings'])
    expect(links.filter((a) => a.classes('app-nav-link--current')).map((a) => a.text())).toEqual(['Export'])
    expect(wrapper.get('[data-test="sidebar"]').attributes('aria-label')).toBe('Varnwick')
    expect(wrapper.get('h1').text()).toBe('Export')
    await mounted.router.push('/import') // a view fetched on its first visit
    await settle()
    expect(wrapper.get('h1').text()).toBe('Import')
  })

  it('follows the preferences\' language in every text, the header code, the document and the widget set', async () => {
    const wrapper = await start('/settings', { onboardingCompleted: true, language: 'fr' })
    expect(wrapper.get('[data-test="language-code"]').text()).toBe('FR')
    expect(document.documentElement.lang).toBe('fr')
    expect(mounted.vuetify.locale.current.value).toBe('fr')
    expect(wrapper.get('h1').text()).toBe('Paramètres')
    expect(wrapper.get('.skip-link').text()).toBe('Aller au contenu')
    await wrapper.get('[data-test="theme-button"]').trigger('click')
    await settle()
    expect(wrapper.get('[data-test="theme-button"]').attributes('aria-label')).toBe('Thème sombre')
    shell.on('save_preferences', ({ preferences }) => preferencesView({ ...preferences, language: 'es' }))
    await wrapper.get('[data-test="theme-button"]').trigger('click')
    await settle()
    expect(wrapper.get('[data-test="language-code"]').text()).toBe('ES')
    expect(document.documentElement.lang).toBe('es')
    expect(wrapper.get('h1').text()).toBe('Ajustes')
  })

  it('follows the preferences\' theme; the theme button saves the whole record with the other theme', async () => {
    const wrapper = await start('/dashboard', { onboardingCompleted: true, language: 'en', wowDirectories: ['/g'] })
    expect(themeOf(wrapper)).toBe('v-theme--dark')
    const button = () => wrapper.get('[data-test="theme-button"]')
    expect(button().attributes('aria-label')).toBe('Light theme')
    expect(button().find('[data-icon="sun"]').exists()).toBe(true)
    const reply = deferred()
    shell.on('save_preferences', () => reply.promise)
    await button().trigger('click')
    expect(button().attributes('disabled')).toBeDefined() // while the store is busy
    reply.resolve(preferencesView({ onboardingCompleted: true, theme: 'light', wowDirectories: ['/g'] }))
    await settle()
    expect(shell.callsOf('save_preferences')).toEqual([{ preferences: { language: 'en', theme: 'light',
      onboardingCompleted: true, wowDirectories: ['/g'], selectedInstallation: null } }])
    expect(themeOf(wrapper)).toBe('v-theme--light')
    expect(button().attributes('aria-label')).toBe('Dark theme')
    expect(button().find('[data-icon="moon"]').exists()).toBe(true)
  })

  it('with the native side unreachable shows the warning and a retry that lands on the real route', async () => {
    const wrapper = await start('/backups')
    expect(mounted.router.currentRoute.value.path).toBe('/welcome')
    const warning = wrapper.get('[data-test="preferences-warning"]')
    expect(warning.attributes('role')).toBe('alert')
    expect(warning.text()).toContain('The desktop backend is unavailable.')
    // The retry succeeds and onboarding had been completed: the guard runs again, so the user
    // does not stay on the welcome view where continuing could save over the real preferences.
    shell.on('load_preferences', preferencesView({ onboardingCompleted: true }))
    await warning.get('button').trigger('click')
    await settle()
    expect(mounted.router.currentRoute.value.path).toBe('/dashboard')
    expect(wrapper.find('[data-test="preferences-warning"]').exists()).toBe(false)
    expect(wrapper.find('[data-test="sidebar"]').exists()).toBe(true)
  })

  it('shows a warning without retry when it is not a lost connection', async () => {
    const wrapper = await start('/', { onboardingCompleted: false }, { warningKey: 'errors.corruptPreferences' })
    const warning = wrapper.get('[data-test="preferences-warning"]')
    expect(warning.text()).toContain('Preferences could not be read.')
    expect(warning.find('button').exists()).toBe(false)
  })

  it('the skip link moves the focus to the main area without leaving the route', async () => {
    const wrapper = await start('/addons', { onboardingCompleted: true })
    await wrapper.get('.skip-link').trigger('click')
    expect(document.activeElement?.id).toBe('main')
    expect(mounted.router.currentRoute.value.path).toBe('/addons')
  })

  it('ends the scan store\'s subscription when it is removed', async () => {
    shell.on('list_installations', { installations: [{ path: '/g', variant: 'retail', valid: true, available: true }],
      selectedPath: '/g' })
    shell.on('scan_installation', { inventory: { installation: { path: '/g' }, complete: true, warnings: [] },
      processStatus: 'unknown' })
    const wrapper = await start('/dashboard', { onboardingCompleted: true })
    const { useInventoryStore } = await import('../stores/inventory.js')
    await useInventoryStore(mounted.pinia).initialize()
    expect(shell.listenerCount('operation-progress')).toBe(1)
    wrapper.unmount()
    mounted = null
    await settle()
    expect(shell.listenerCount('operation-progress')).toBe(0)
  })

  it('shows the workshop banner on the compare and backups routes, and elsewhere only while it runs', async () => {
    shell.on('list_installations', { installations: [], selectedPath: null })
    shell.on('import_recoveries', [])
    shell.on('operation_history', { entries: [], backups: [], unreadable: 0 })
    const wrapper = await start('/dashboard', { onboardingCompleted: true })
    const { useWorkshopStore } = await import('../stores/workshop.js')
    const workshop = useWorkshopStore(mounted.pinia)
    const banner = () => wrapper.find('[data-test="workshop-status"]').exists()
    workshop.status = 'copies.deleted'
    await settle()
    expect(banner()).toBe(false) // an old notice stays with the workshop's views
    await mounted.router.push('/backups')
    await settle()
    expect(banner()).toBe(true)
    const reply = deferred()
    shell.on('verify_backup', () => reply.promise)
    const running = workshop.verify('1-2-0')
    await mounted.router.push('/settings')
    await settle()
    expect(wrapper.get('[data-test="workshop-status"] .progress-stage').text()).toBe('Verifying backup…')
    reply.resolve(null)
    await running
    await settle()
    expect(banner()).toBe(false)
    wrapper.unmount()
    mounted = null
    await settle()
    expect(shell.listenerCount('operation-progress')).toBe(0) // the workshop's subscription ended too
  })
})
