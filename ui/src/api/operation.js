// The operation model of the stores that run long native work (scan, export, import and the
// backup workshop). Each store makes its own copy: its own operation id, progress, cancel and
// one "operation-progress" subscription, and hooks for what differs between stores (what else
// makes it busy, what it clears at the start, how it shows a failure or a cancellation).
//
// One long operation runs at a time across the whole program (the native side refuses a second
// one as busy); the busy state here only keeps one store from starting two.
import { computed, ref } from 'vue'
import { backend } from './backend.js'
import { listenEvent } from './bridge.js'
import { normalizeError } from './errors.js'

// Every operation gets a fresh random version-4 UUID; an id is never reused, so late reports of
// a finished operation can never be taken for the current one.
export function newOperationId() {
  return crypto.randomUUID()
}

export function useOperation({
  extraBusy = () => false,
  onStart = () => {},
  onCancelled = () => {},
  onFailure = () => {},
  canCancel = () => true,
} = {}) {
  const operationId = ref(null)
  const progress = ref(null)
  const busy = computed(() => operationId.value !== null || extraBusy())
  let cancelRequested = false
  let commandSent = false
  let subscription = null // promise of the function that ends it

  function subscribe() {
    if (!subscription) {
      const made = listenEvent('operation-progress', (payload) => {
        // Reports of other stores' operations, and late ones of a finished operation, are dropped.
        if (payload && operationId.value !== null && payload.operationId === operationId.value) {
          progress.value = payload
        }
      })
      subscription = made
      made.catch(() => {
        if (subscription === made) subscription = null // the next operation tries again
      })
    }
    return subscription
  }

  // `send` receives the new operation id and sends the command; resolves with its reply, or with
  // null when the operation did not produce one (busy, cancelled or failed).
  async function run(send) {
    if (busy.value) return null
    operationId.value = newOperationId()
    progress.value = null
    onStart()
    cancelRequested = false
    commandSent = false
    try {
      await subscribe()
      if (cancelRequested) {
        onCancelled()
        return null
      }
      commandSent = true
      return await send(operationId.value)
    } catch (failure) {
      onFailure(failure)
      return null
    } finally {
      operationId.value = null
      progress.value = null
      commandSent = false
    }
  }

  // Before the command went out a cancel only marks the request (the run then sends nothing);
  // afterwards the native side is asked to stop, and the command's own reply ends the operation.
  async function cancel() {
    const id = operationId.value
    if (id === null || !canCancel(progress.value)) return
    cancelRequested = true
    if (!commandSent) return
    try {
      await backend.cancelScan(id)
    } catch (failure) {
      onFailure(failure)
    }
  }

  function dispose() {
    const made = subscription
    subscription = null
    made?.then((stop) => stop(), () => {})
  }

  return { operationId, progress, busy, run, cancel, dispose }
}

// The failure rule of the export, import and workshop stores: "CANCELLED" is a cancellation,
// anything else an error object (a failure that is no AppError reads as a lost connection).
export function appErrorFailure({ onError, onCancelled }) {
  return (failure) => {
    const error = normalizeError(failure)
    if (error.code === 'CANCELLED') onCancelled()
    else onError(error)
  }
}

// The cancel rule of the export, import and workshop stores: once a report says the current
// step cannot be cancelled (publishing, replacing, deleting), the cancel button does nothing.
export const cancellableProgress = (progress) => !progress || progress.cancellable !== false

// The operation of the export and import stores: a failure goes to `error` as an AppError, a
// cancellation to `cancelled`; both are cleared when an operation starts.
export function useAppErrorOperation(error, cancelled) {
  const markCancelled = () => {
    cancelled.value = true
  }
  return useOperation({
    onStart: () => {
      error.value = null
      cancelled.value = false
    },
    onCancelled: markCancelled,
    onFailure: appErrorFailure({ onError: (e) => { error.value = e }, onCancelled: markCancelled }),
    canCancel: cancellableProgress,
  })
}
