// Start-up of the page: the store library, the messages, the widget set and the router, in this
// order, then the root component on the element #app.
import { createAppVuetify } from './vuetify.js' // first, so the page's own styles follow the widget set's
import './styles/layout.css'
import './styles/transfer.css'
import { createPinia } from 'pinia'
import { createApp } from 'vue'
import App from './components/App.vue'
import { createAppI18n } from './i18n/index.js'
import { createAppRouter } from './router.js'

const pinia = createPinia()
createApp(App).use(pinia).use(createAppI18n()).use(createAppVuetify()).use(createAppRouter(pinia)).mount('#app')
