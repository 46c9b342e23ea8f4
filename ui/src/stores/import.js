// One import in three steps: an analysis of an archive against a destination installation, the
// user's per-file choices and profile mappings sent with a second analysis (the review), and the
// run of the reviewed plan. The store also lists the interrupted operations that need recovery,
// which every view shows as a banner, and recovers them.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { backend } from '../api/backend.js'
import { normalizeError } from '../api/errors.js'
import { useAppErrorOperation } from '../api/operation.js'
import { deepCopy } from './plain.js'

export const initialOptions = () => ({ mode: 'restore', selected: [], choices: [], mappings: [] })

export const useImportStore = defineStore('import', () => {
  const archive = ref('')
  const destination = ref('')
  const options = ref(initialOptions())
  const preview = ref(null)
  const reviewed = ref(false)
  const result = ref(null)
  const recovered = ref(false)
  const recoveries = ref([])
  const error = ref(null)
  const cancelled = ref(false)

  const operation = useAppErrorOperation(error, cancelled)

  // The preview shown stays until the new answer arrives; only an answer to a review makes the
  // plan one the user may confirm.
  async function analyze(review = false) {
    if (operation.busy.value) return
    reviewed.value = false
    result.value = null
    recovered.value = false
    const sent = deepCopy(options.value)
    const request = { archive: archive.value.trim(), destination: destination.value, options: sent }
    preview.value = await operation.run((operationId) => backend.analyzeImport({ ...request, operationId }))
    reviewed.value = review && preview.value !== null
  }

  // The native side takes the plan out at its first step, so it is used up whatever the outcome;
  // a run that could not roll back leaves a pending recovery, hence the reload.
  async function execute(consent) {
    if (!reviewed.value || !preview.value || consent !== true || operation.busy.value) return
    const planId = preview.value.planId
    result.value = await operation.run((operationId) => backend.runImport({ planId, operationId, confirmed: consent }))
    reviewed.value = false
    preview.value = null
    await refreshRecoveries()
  }

  async function recover(id, consent) {
    if (operation.busy.value) return
    const done = await operation.run(async (operationId) => {
      await backend.recoverImport({ id, operationId, confirmed: consent })
      return true // the reply carries nothing to read: reaching here is the success
    })
    if (done) {
      result.value = null
      preview.value = null
      reviewed.value = false
      recovered.value = true
    }
    await refreshRecoveries()
  }

  async function refreshRecoveries() {
    try {
      recoveries.value = await backend.importRecoveries()
      return true
    } catch (failure) {
      error.value = normalizeError(failure)
      return false
    }
  }

  function reset() {
    if (operation.busy.value) return
    preview.value = null
    reviewed.value = false
    result.value = null
    recovered.value = false
    error.value = null
    cancelled.value = false
    options.value = initialOptions()
  }

  return {
    archive,
    destination,
    options,
    preview,
    reviewed,
    result,
    recovered,
    recoveries,
    error,
    cancelled,
    operationId: operation.operationId,
    progress: operation.progress,
    busy: operation.busy,
    analyze,
    execute,
    recover,
    refreshRecoveries,
    reset,
    cancel: operation.cancel,
    dispose: operation.dispose,
  }
})
