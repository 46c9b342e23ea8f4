// What the compare and backups views derive from the workshop's answers: counts, filters and
// the states of a backup.

// The order in which comparison statuses are counted and offered.
export const COMPARISON_STATUSES = ['source_only', 'destination_only', 'changed', 'identical', 'unverified']

const needleOf = (text, language) => (text ?? '').trim().toLocaleLowerCase(language)
const holds = (haystack, needle, language) => needle === '' || haystack.toLocaleLowerCase(language).includes(needle)

// The rows of one category of a comparison report: its addons, or its files that are (settings)
// or are not (addon files) settings files.
export function comparisonRows(report, category) {
  if (!report) return []
  if (category === 'addons') return report.addons
  const configuration = category === 'settings'
  return report.files.filter((file) => file.configuration === configuration)
}

// The number of rows per status, in the status order; "unverified" only when some row has it.
export function statusCounts(rows) {
  return COMPARISON_STATUSES.map((status) => ({ status, count: rows.filter((r) => r.status === status).length }))
    .filter(({ status, count }) => status !== 'unverified' || count > 0)
}

export function filterComparison(rows, category, { text, status }, language) {
  const needle = needleOf(text, language)
  if (category === 'addons') {
    return rows.filter((addon) => holds(addon.name, needle, language) &&
      (status === 'all' || (status === 'version' ? addon.versionDiffers === true : addon.status === status)))
  }
  return rows.filter((file) => holds(`${file.source ?? ''} ${file.destination ?? ''}`, needle, language) &&
    (status === 'all' || file.status === status))
}

// A backup being deleted shows so even though its journal still says how it ended.
export const displayedStatus = (backup) => (backup.deletionPending ? 'deleting' : backup.status)

export const isRestorable = (backup) => backup.status === 'complete' && !backup.deleted && !backup.deletionPending

export const isDeletable = (backup) => backup.status === 'complete' || backup.status === 'rolled_back'

export function filterBackups(backups, { text, status }, language) {
  const needle = needleOf(text, language)
  return backups.filter((backup) => !backup.deleted && holds(backup.root, needle, language) &&
    (status === 'all' || displayedStatus(backup) === status))
}

export function filterHistory(entries, { text, kind, status }, language) {
  const needle = needleOf(text, language)
  return entries.filter((entry) => holds(entry.path, needle, language) &&
    (kind === 'all' || entry.kind === kind) && (status === 'all' || entry.status === status))
}
