// The application frame: theme, store, messages and router, shared by the page and the tests.
import { createPinia } from 'pinia'
import { createI18n } from 'vue-i18n'
import { createRouter, createWebHashHistory, createMemoryHistory } from 'vue-router'
import { createVuetify } from 'vuetify'
import 'vuetify/styles'
import HomeView from './views/HomeView.vue'

export const messages = {
  en: { app: { name: 'Varnwick' } },
}

export function createFrame({ memoryHistory = false } = {}) {
  const vuetify = createVuetify({
    theme: {
      defaultTheme: 'varnwick',
      themes: {
        varnwick: {
          dark: false,
          colors: { primary: '#3b5b7a', secondary: '#6b7f8e', background: '#f4f6f8', surface: '#ffffff' },
        },
      },
    },
  })
  const i18n = createI18n({ legacy: false, locale: 'en', fallbackLocale: 'en', messages })
  // Routes live in the URL fragment so they never reach the embedded file table.
  const router = createRouter({
    history: memoryHistory ? createMemoryHistory() : createWebHashHistory(),
    routes: [{ path: '/', name: 'home', component: HomeView }],
  })
  return [vuetify, createPinia(), i18n, router]
}
