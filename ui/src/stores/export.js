// The export defaults: the suggested archive path and the last export, as the native side
// answers them. The dashboard names the last export from here.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { backend } from '../api/backend.js'
import { normalizeError } from '../api/errors.js'

export const useExportStore = defineStore('export', () => {
  const defaults = ref(null)
  const error = ref(null)

  // A failure keeps the defaults last answered.
  async function loadDefaults() {
    try {
      defaults.value = await backend.exportDefaults()
      return true
    } catch (failure) {
      error.value = normalizeError(failure)
      return false
    }
  }

  return { defaults, error, loadDefaults }
})
