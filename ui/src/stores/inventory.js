// The user's installation list, the selected installation and the inventory of its last scan.
// The page changes nothing in game folders: it lists, selects and scans through the native side.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { backend } from '../api/backend.js'
import { messageKeyOf } from '../api/errors.js'
import { useOperation } from '../api/operation.js'

export const useInventoryStore = defineStore('inventory', () => {
  const installations = ref([])
  const selectedPath = ref(null)
  const inventory = ref(null)
  const processStatus = ref('unknown')
  const busy = ref(false) // a list call runs
  const error = ref(null)
  const notice = ref(null)
  const loaded = ref(false)

  const selected = computed(() => installations.value.find((r) => r.path === selectedPath.value))

  const showFailure = (failure) => {
    const key = messageKeyOf(failure)
    if (key === 'scan.cancelled') notice.value = key
    else error.value = key
  }
  const operation = useOperation({
    extraBusy: () => busy.value,
    onStart: () => {
      error.value = null
      notice.value = null
    },
    onCancelled: () => {
      notice.value = 'scan.cancelled'
    },
    onFailure: showFailure,
  })
  const scanning = computed(() => operation.operationId.value !== null)

  // Resolves to the answered list, or null when the call did not run or failed.
  async function listCall(send) {
    if (busy.value || scanning.value) return null
    busy.value = true
    error.value = null
    notice.value = null
    try {
      const view = await send()
      installations.value = view.installations
      selectedPath.value = view.selectedPath
      // An inventory belongs to the selected installation while that one is valid.
      const keep = inventory.value?.installation?.path === view.selectedPath && selected.value?.valid === true
      if (!keep) inventory.value = null
      loaded.value = true
      return view
    } catch (failure) {
      error.value = messageKeyOf(failure)
      return null
    } finally {
      busy.value = false
    }
  }

  const selectedIsValid = () => selected.value?.valid === true

  async function refresh(discover = false) {
    const view = await listCall(() => backend.installations(discover))
    if (view && discover && view.installations.length === 0) notice.value = 'installations.none'
    return view !== null
  }

  async function initialize() {
    if (loaded.value || busy.value) return
    if ((await refresh(false)) && selectedIsValid()) await scan()
  }

  async function choose(path) {
    if (await listCall(() => backend.selectInstallation(path))) await scan()
  }

  async function add(path, select = false) {
    const view = await listCall(() => backend.addInstallation(path, select))
    if (view && selectedIsValid()) await scan()
    return view !== null
  }

  const remove = (path) => listCall(() => backend.removeInstallation(path)).then((view) => view !== null)

  function scan() {
    if (scanning.value || busy.value || !selectedIsValid()) return Promise.resolve(null)
    const path = selectedPath.value
    return operation.run(async (operationId) => {
      const result = await backend.scan(path, operationId)
      // A result that arrives after the selection changed belongs to another installation.
      if (selectedPath.value === path) {
        inventory.value = result.inventory
        processStatus.value = result.processStatus
      }
      return result
    })
  }

  return {
    installations,
    selectedPath,
    selected,
    inventory,
    processStatus,
    busy,
    scanning,
    progress: operation.progress,
    operationId: operation.operationId,
    error,
    notice,
    loaded,
    refresh,
    initialize,
    choose,
    add,
    remove,
    scan,
    cancel: operation.cancel,
    dispose: operation.dispose,
  }
})
