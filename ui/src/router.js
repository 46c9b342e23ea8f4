// Routes live in the URL fragment, so every route is served by the one entry page and none ever
// reaches the embedded file table. The import, compare and backups views are fetched on their
// first visit only; the rest come with the page.
import { createRouter, createWebHashHistory } from 'vue-router'
import { usePreferencesStore } from './stores/preferences.js'
import AddonsView from './views/AddonsView.vue'
import DashboardView from './views/DashboardView.vue'
import ExportView from './views/ExportView.vue'
import SettingsView from './views/SettingsView.vue'
import WelcomeView from './views/WelcomeView.vue'

// The sidebar's entries, the section routes and their order.
export const SECTIONS = ['dashboard', 'addons', 'export', 'import', 'compare', 'backups', 'settings']

const VIEWS = {
  dashboard: DashboardView,
  addons: AddonsView,
  export: ExportView,
  import: () => import('./views/ImportView.vue'),
  compare: () => import('./views/CompareView.vue'),
  backups: () => import('./views/BackupsView.vue'),
  settings: SettingsView,
}

export const routes = [
  { path: '/welcome', name: 'welcome', component: WelcomeView },
  ...SECTIONS.map((section) => ({ path: `/${section}`, name: section, component: VIEWS[section], meta: { section } })),
  { path: '/:pathMatch(.*)*', redirect: '/dashboard' },
]

// Until onboarding is completed every route leads to the welcome view; after it the welcome view
// leads to the dashboard. The preferences are loaded once, before the first navigation.
export function installOnboardingGuard(router, pinia) {
  let firstLoad = null
  router.beforeEach(async (to) => {
    const preferences = usePreferencesStore(pinia)
    if (!preferences.loaded) {
      firstLoad ??= preferences.load()
      await firstLoad
    }
    const onboarded = preferences.preferences.onboardingCompleted === true
    if (!onboarded && to.name !== 'welcome') return '/welcome'
    if (onboarded && to.name === 'welcome') return '/dashboard'
    return true
  })
  return router
}

// Each view opens at its top, not at the scroll position the previous view had; a link to an
// anchor scrolls to that element instead.
export function scrollBehavior(to) {
  if (to.hash) return { el: to.hash, behavior: 'instant' }
  return { left: 0, top: 0, behavior: 'instant' }
}

export function createAppRouter(pinia, history = createWebHashHistory()) {
  return installOnboardingGuard(createRouter({ history, routes, scrollBehavior }), pinia)
}

// After preferences were loaded again (the retry after a failed start), the guard must see
// them: the user may have completed onboarding already, and staying on the welcome view could
// save `onboardingCompleted: false` over the real value.
export function rerunGuard(router) {
  const current = router.currentRoute.value
  return router.replace({ path: current.fullPath, force: true })
}
