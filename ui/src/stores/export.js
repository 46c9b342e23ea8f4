// One export in two native steps: a review that plans it and answers a summary, and a run that
// writes and verifies the archive. The store also keeps the export defaults (the suggested
// archive path and the last export, which the dashboard names) and the last review request, so
// the view can restore its form when the user comes back to the same installation.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { backend } from '../api/backend.js'
import { normalizeError } from '../api/errors.js'
import { useAppErrorOperation } from '../api/operation.js'
import { deepCopy } from './plain.js'

export const useExportStore = defineStore('export', () => {
  const defaults = ref(null)
  const preview = ref(null)
  const result = ref(null)
  const error = ref(null)
  const cancelled = ref(false)
  const form = ref(null)

  const operation = useAppErrorOperation(error, cancelled)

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

  async function prepare(path, destination, selection) {
    const copy = deepCopy(selection)
    form.value = { path, destination, selection: copy }
    preview.value = null
    result.value = null
    preview.value = await operation.run((operationId) =>
      backend.prepareExport({ path, destination, selection: deepCopy(copy), operationId }))
  }

  // The plan is used up by the run whatever its outcome: a failed or cancelled run needs a new
  // review.
  async function execute(privacyAcknowledged, wowRunningAcknowledged) {
    if (!preview.value || operation.busy.value) return
    const planId = preview.value.planId
    result.value = await operation.run((operationId) =>
      backend.runExport({ planId, operationId, privacyAcknowledged, wowRunningAcknowledged }))
    preview.value = null
    if (result.value) await loadDefaults()
  }

  function invalidate() {
    if (operation.busy.value) return
    preview.value = null
    result.value = null
    error.value = null
    cancelled.value = false
  }

  return {
    defaults,
    preview,
    result,
    error,
    cancelled,
    form,
    operationId: operation.operationId,
    progress: operation.progress,
    busy: operation.busy,
    loadDefaults,
    prepare,
    execute,
    invalidate,
    cancel: operation.cancel,
    dispose: operation.dispose,
  }
})
