// The user's preferences as the native side last answered them. The page always sends the whole
// record and shows what comes back; the record itself and its defaults are the native side's.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { backend } from '../api/backend.js'
import { messageKeyOf } from '../api/errors.js'

export const initialPreferences = () => ({
  language: 'en',
  theme: 'dark',
  onboardingCompleted: false,
  wowDirectories: [],
  selectedInstallation: null,
})

const copyOf = (record) => JSON.parse(JSON.stringify(record))

export const usePreferencesStore = defineStore('preferences', () => {
  const preferences = ref(initialPreferences())
  const dataDirectory = ref('')
  const writable = ref(false)
  const warning = ref(null)
  const busy = ref(false)
  const loaded = ref(false)

  // Each action resolves to true on success and false on failure; a failure keeps the state
  // and shows its key as the warning.
  async function call(send) {
    if (busy.value) return false
    busy.value = true
    try {
      const view = await send()
      preferences.value = view.preferences
      dataDirectory.value = view.dataDirectory
      writable.value = view.writable
      warning.value = view.warningKey ?? null
      return true
    } catch (failure) {
      warning.value = messageKeyOf(failure)
      return false
    } finally {
      busy.value = false
    }
  }

  async function load() {
    if (busy.value) return false
    try {
      return await call(() => backend.load())
    } finally {
      loaded.value = true
    }
  }

  const save = (record) => call(() => backend.save(copyOf(record)))
  const relocate = (directory) => call(() => backend.relocate(directory, copyOf(preferences.value)))

  return { preferences, dataDirectory, writable, warning, busy, loaded, load, save, relocate }
})
