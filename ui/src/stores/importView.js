// Values the import view derives from an analysis, and the edits it makes to the options it sends.
// Options stay plain data: every edit gives back a new list, so the store sees each change.

const ACCOUNT_ROOT = 'WTF/Account/'

// The account, realm and character folders an archive's settings files live under, in the order
// first met. A SavedVariables folder holds settings, not a profile, so the walk stops at it.
export function sourceProfileChoices(files) {
  const seen = new Map()
  for (const { source } of files) {
    const parts = source.split('/')
    if (parts[0] !== 'WTF' || parts[1] !== 'Account') continue
    for (let length = 3; length <= 5 && length < parts.length; length += 1) {
      if (parts.slice(2, length).includes('SavedVariables')) break
      const value = parts.slice(0, length).join('/')
      if (!seen.has(value)) seen.set(value, { value, title: value.slice(ACCOUNT_ROOT.length) })
    }
  }
  return [...seen.values()]
}

// Every account, realm and character path of the destination's inventory.
export function destinationSuggestions(inventory) {
  return (inventory?.profiles?.accounts ?? []).flatMap((account) => {
    const accountPath = `${ACCOUNT_ROOT}${account.name}`
    return [accountPath, ...account.realms.flatMap((realm) => {
      const realmPath = `${accountPath}/${realm.name}`
      return [realmPath, ...realm.characters.map((character) => `${realmPath}/${character}`)]
    })]
  })
}

const CATEGORY = {
  all: () => true,
  addons: (source) => source.startsWith('Interface/'),
  settings: (source) => source.startsWith('WTF/'),
}

export function filterFiles(files, { text, status, category }, language) {
  const needle = (text ?? '').toLocaleLowerCase(language)
  return files.filter((file) => (status === 'all' || file.status === status) && CATEGORY[category](file.source) &&
    (needle === '' || `${file.source} ${file.destination}`.toLocaleLowerCase(language).includes(needle)))
}

export const pageCount = (count, size) => Math.max(1, Math.ceil(count / size))
export const pageOf = (rows, page, size) => rows.slice((page - 1) * size, page * size)

// One choice per archive path: the latest goes last.
export function withChoice(choices, path, action) {
  return [...choices.filter((c) => c.path !== path), { path, action }]
}

export function withMapping(mappings, source, destination) {
  return [...mappings.filter((m) => m.source !== source), { source, destination: destination.trim() }]
}

export const withoutMapping = (mappings, source) => mappings.filter((m) => m.source !== source)

// Adds paths to a selection, keeping its order and each path once.
export const withSelected = (selected, paths) => [...new Set([...selected, ...paths])]
