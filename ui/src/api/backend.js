// One method per native command. The native side refuses unknown and missing argument keys, so
// each method builds exactly the object its command expects.
import { invoke } from './bridge.js'

const call = (command, args = {}) => invoke(command, args)

export const backend = Object.freeze({
  load: () => call('load_preferences'),
  save: (preferences) => call('save_preferences', { preferences }),
  relocate: (directory, preferences) => call('change_data_directory', { directory, preferences }),
  installations: (discover = false) => call('list_installations', { discover }),
  addInstallation: (path, select = false) => call('add_installation', { path, select }),
  browsePath: (request) => call('browse_path', { request }),
  removeInstallation: (path) => call('remove_installation', { path }),
  selectInstallation: (path) => call('select_installation', { path }),
  scan: (path, operationId) => call('scan_installation', { path, operationId }),
  cancelScan: (operationId) => call('cancel_scan', { operationId }),
  prepareExport: (request) => call('prepare_export', { request }),
  runExport: (request) => call('run_export', { request }),
  exportDefaults: () => call('export_defaults'),
  analyzeImport: (request) => call('analyze_import', { request }),
  runImport: (request) => call('run_import', { request }),
  importRecoveries: () => call('import_recoveries'),
  recoverImport: (request) => call('recover_import', { request }),
  compare: (request) => call('compare_installations', { request }),
  history: () => call('operation_history'),
  backupDetail: (id) => call('backup_detail', { id }),
  verifyBackup: (id, operationId) => call('verify_backup', { id, operationId }),
  deleteBackup: (id, operationId, confirmed) => call('delete_backup', { id, operationId, confirmed }),
  prepareRestore: (id, operationId) => call('prepare_restore', { id, operationId }),
  restoreBackup: (planId, operationId, confirmed) =>
    call('restore_backup', { request: { planId, operationId, confirmed } }),
  readLog: () => call('read_technical_log'),
  setLogLevel: (level) => call('set_technical_log_level', { level }),
  clearLog: (confirmed) => call('clear_technical_log', { confirmed }),
})
