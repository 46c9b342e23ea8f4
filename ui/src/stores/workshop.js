// The comparison of two installations (or of an archive with an installation) and the backup
// workshop: the history of operations, a backup's files, its verification, its restoration
// through the import transaction, and its deletion. One operation runs at a time; the short
// commands (history, backup detail) count as busy too, so no operation starts under them.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { backend } from '../api/backend.js'
import { normalizeError } from '../api/errors.js'
import { appErrorFailure, cancellableProgress, useOperation } from '../api/operation.js'
import { useImportStore } from './import.js'
import { useInventoryStore } from './inventory.js'

export const useWorkshopStore = defineStore('workshop', () => {
  const error = ref(null)
  const status = ref('')
  const stage = ref('')
  const loads = ref(0)
  const report = ref(null)
  const comparisonInput = ref(null)
  const history = ref(null)
  const detail = ref(null)
  const restore = ref(null)
  const restoring = ref(false)

  const loading = computed(() => loads.value > 0)
  const cancelled = () => {
    status.value = 'workshop.cancelled'
  }
  let nextStage = ''
  const operation = useOperation({
    extraBusy: () => loading.value || restoring.value,
    onStart: () => {
      stage.value = nextStage
      status.value = ''
      error.value = null
    },
    onCancelled: cancelled,
    onFailure: appErrorFailure({ onError: (e) => { error.value = e }, onCancelled: cancelled }),
    // Removing copies cannot be undone halfway, so a deletion is never cancelled.
    canCancel: (progress) => stage.value !== 'copies.deleting' && cancellableProgress(progress),
  })

  // Resolves with the reply, or null when the operation was refused, failed or was cancelled.
  function runOperation(stageKey, send) {
    nextStage = stageKey
    return operation.run(send)
  }

  // A short command: its answer, or null with the failure in `error`.
  async function load(send) {
    loads.value += 1
    try {
      return await send()
    } catch (failure) {
      error.value = normalizeError(failure)
      return null
    } finally {
      loads.value -= 1
    }
  }

  async function compare(source, destination, archive) {
    if (operation.busy.value) return
    comparisonInput.value = { source, destination, archive }
    report.value = null
    report.value = await runOperation('compare.scanning', (operationId) =>
      backend.compare({ source, destination, archive, operationId }))
  }

  // A failed load keeps the history shown.
  async function refresh() {
    const answer = await load(() => backend.history())
    if (answer) history.value = answer
  }

  // Only the answer for the backup asked for last is shown, whatever order the answers come in.
  let detailAsked = 0
  async function loadDetail(id) {
    const asked = ++detailAsked
    const answer = await load(() => backend.backupDetail(id))
    if (asked === detailAsked) detail.value = answer
  }

  async function selectBackup(id) {
    restore.value = null
    detail.value = null
    error.value = null
    status.value = ''
    await loadDetail(id)
  }

  async function verify(id) {
    const done = await runOperation('copies.verifying', async (operationId) => {
      await backend.verifyBackup(id, operationId)
      return true // the reply carries nothing to read: reaching here is the success
    })
    if (done) status.value = 'copies.verified'
  }

  async function prepare(id) {
    if (operation.busy.value) return
    restore.value = null
    restore.value = await runOperation('copies.verifying', (operationId) => backend.prepareRestore(id, operationId))
  }

  // The plan is taken out by the native side at its first step, so it is used up whatever the
  // outcome; a restore that could not roll back leaves a pending recovery, hence the reload.
  async function applyRestore(consent) {
    if (operation.busy.value || !restore.value || consent !== true) return
    const planId = restore.value.planId
    const running = runOperation('import.backingUp', (operationId) =>
      backend.restoreBackup(planId, operationId, consent))
    restoring.value = true // busy until the installation has been scanned again below
    try {
      const answer = await running
      restore.value = null
      await refresh()
      await useImportStore().refreshRecoveries()
      if (answer) {
        status.value = answer.stagingRetained ? 'import.stagingRetained' : 'copies.restored'
        // The selected installation may have been changed: its inventory is read again (with
        // the list first when no view has read it yet).
        const inventory = useInventoryStore()
        await (inventory.loaded ? inventory.scan() : inventory.initialize())
      }
    } finally {
      restoring.value = false
    }
  }

  // A failed or cancelled deletion may have left the backup half deleted: its detail and the
  // history are read again, so it shows as being deleted.
  async function remove(id, consent) {
    if (consent !== true || operation.busy.value) return
    const done = await runOperation('copies.deleting', async (operationId) => {
      await backend.deleteBackup(id, operationId, consent)
      return true
    })
    if (done) {
      detail.value = null
      restore.value = null
      status.value = 'copies.deleted'
    } else if (detail.value?.summary?.id === id) {
      await loadDetail(id)
    }
    await refresh()
  }

  return {
    operationId: operation.operationId,
    progress: operation.progress,
    error,
    status,
    stage,
    busy: operation.busy,
    loading,
    report,
    comparisonInput,
    history,
    detail,
    restore,
    compare,
    refresh,
    selectBackup,
    verify,
    prepare,
    applyRestore,
    remove,
    cancel: operation.cancel,
    dispose: operation.dispose,
  }
})
