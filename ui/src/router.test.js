import { createPinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'
import { createMemoryHistory } from 'vue-router'
import { createAppRouter, routes, scrollBehavior, SECTIONS } from './router.js'
import { usePreferencesStore } from './stores/preferences.js'
import { installFakeShell, preferencesView } from './testing/fakeShell.js'

let shell
let pinia
beforeEach(() => {
  shell = installFakeShell()
  pinia = createPinia()
})

async function landOn(path, router = createAppRouter(pinia, createMemoryHistory())) {
  await router.push(path)
  return router.currentRoute.value.fullPath
}

describe('routes', () => {
  it('has the welcome route, one route per section in the sections\' order, and a catch-all', () => {
    expect(SECTIONS).toEqual(['dashboard', 'addons', 'export', 'import', 'compare', 'backups', 'settings'])
    expect(routes.map((r) => [r.path, r.name, r.meta?.section])).toEqual([
      ['/welcome', 'welcome', undefined],
      ...SECTIONS.map((s) => [`/${s}`, s, s]),
      ['/:pathMatch(.*)*', undefined, undefined],
    ])
    // The import, compare and backups views are fetched on their first visit.
    const lazy = routes.filter((r) => typeof r.component === 'function').map((r) => r.name)
    expect(lazy).toEqual(['import', 'compare', 'backups'])
  })
})

describe('scrolling on a route change', () => {
  it.each([
    ['another view', { path: '/settings', hash: '' }, { top: 0 }, { left: 0, top: 0, behavior: 'instant' }],
    ['back to a view scrolled before', { path: '/dashboard', hash: '' }, { top: 900, left: 0 },
      { left: 0, top: 0, behavior: 'instant' }],
    ['an anchor', { path: '/settings', hash: '#data' }, null, { el: '#data', behavior: 'instant' }],
  ])('%s', (_, to, saved, want) => {
    expect(scrollBehavior(to, { path: '/dashboard', hash: '' }, saved)).toEqual(want)
  })

  it('is the router\'s own', () => {
    expect(createAppRouter(pinia, createMemoryHistory()).options.scrollBehavior).toBe(scrollBehavior)
  })
})

describe('onboarding guard', () => {
  it('loads the preferences once, before the first navigation', async () => {
    shell.on('load_preferences', preferencesView({ onboardingCompleted: true }))
    const router = createAppRouter(pinia, createMemoryHistory())
    await landOn('/addons', router)
    await landOn('/export', router)
    expect(shell.callsOf('load_preferences')).toHaveLength(1)
    expect(usePreferencesStore(pinia).loaded).toBe(true)
  })

  it.each([
    ['a section before onboarding', false, '/settings', '/welcome'],
    ['the start before onboarding', false, '/', '/welcome'],
    ['an unknown route before onboarding', false, '/no/such/route', '/welcome'],
    ['the welcome view before onboarding', false, '/welcome', '/welcome'],
    ['the welcome view after onboarding', true, '/welcome', '/dashboard'],
    ['an unknown route after onboarding', true, '/no/such/route', '/dashboard'],
    ['the start after onboarding', true, '/', '/dashboard'],
    ['a section after onboarding', true, '/backups', '/backups'],
  ])('%s', async (_, onboardingCompleted, path, landed) => {
    shell.on('load_preferences', preferencesView({ onboardingCompleted }))
    expect(await landOn(path)).toBe(landed)
  })

  it('with the native side unreachable, sends the user to the welcome view and loads only once', async () => {
    const router = createAppRouter(pinia, createMemoryHistory())
    expect(await landOn('/dashboard', router)).toBe('/welcome')
    expect(await landOn('/compare', router)).toBe('/welcome')
    expect(shell.callsOf('load_preferences')).toHaveLength(1)
    expect(usePreferencesStore(pinia).warning).toBe('errors.connection')
  })
})
