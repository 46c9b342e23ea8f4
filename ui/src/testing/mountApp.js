// Mounts the whole shell as the page does, with an in-memory history instead of the fragment.
import { mount } from '@vue/test-utils'
import { createPinia } from 'pinia'
import { createMemoryHistory } from 'vue-router'
import App from '../components/App.vue'
import { createAppI18n } from '../i18n/index.js'
import { createAppRouter } from '../router.js'
import { createAppVuetify } from '../vuetify.js'
import { settle } from './fakeShell.js'

export async function mountApp(path = '/') {
  const pinia = createPinia()
  const i18n = createAppI18n()
  const vuetify = createAppVuetify()
  const router = createAppRouter(pinia, createMemoryHistory())
  router.push(path)
  await router.isReady()
  const wrapper = mount(App, { global: { plugins: [pinia, i18n, vuetify, router] }, attachTo: document.body })
  await settle()
  return { wrapper, router, pinia, i18n, vuetify }
}
