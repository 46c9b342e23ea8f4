import { createApp } from 'vue'
import App from './App.vue'
import { createFrame } from './frame.js'

const app = createApp(App)
createFrame().forEach((plugin) => app.use(plugin))
app.mount('#app')
