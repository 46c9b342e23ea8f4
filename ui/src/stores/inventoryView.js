// Values the views derive from an inventory.
import { formatNumber } from '../i18n/format.js'

export const activeToc = (addon) => (addon.activeToc === null || addon.activeToc === undefined
  ? null : addon.tocs?.[addon.activeToc] ?? null)

// A localized title whose game locale (frFR, deDE…) begins with the page's language wins.
export function displayTitle(addon, language) {
  const toc = activeToc(addon)
  if (!toc) return addon.id
  const localized = Object.entries(toc.localizedTitles ?? {})
    .find(([code]) => code.toLowerCase().startsWith(language.toLowerCase()))
  return localized?.[1] || toc.title || addon.id
}

// The game's colour escapes ("|cAARRGGBB" and "|r") taken out of a TOC value, as the scan does
// for titles; any other "|" stays.
export const withoutColourCodes = (text) => text.replace(/\|r|\|c[0-9A-Fa-f]{8}/g, '').trim()

export const groupOf = (inventory, id) => (inventory?.groups ?? []).find((g) => g.moduleIds.includes(id)) ?? null

export const configurationsOf = (inventory, id) =>
  (inventory?.profiles?.configurations ?? []).filter((c) => c.addonIds.includes(id))

// The addon lists show MiB to one decimal; the export and import summaries to two.
export function formatSize(language, bytes, mibDigits = 1) {
  if (bytes < 1024) return `${formatNumber(language, bytes, { useGrouping: false })} B`
  if (bytes < 1048576) return `${formatNumber(language, bytes / 1024, { maximumFractionDigits: 1 })} KiB`
  return `${formatNumber(language, bytes / 1048576, { maximumFractionDigits: mibDigits })} MiB`
}

export const characterCount = (inventory) => (inventory?.profiles?.accounts ?? [])
  .reduce((sum, account) => sum + account.realms.reduce((n, realm) => n + realm.characters.length, 0), 0)

// A TOC tag as `.toc` files spell it. The scan keeps tags in lower case ("savedvariablespercharacter",
// "notes-dede"), which is how the inventory stores and compares them; the detail shows the usual
// spelling of the game's own tags and of the common "X-" ones, a game locale after a hyphen as
// the game writes it ("Notes-deDE"), and any other tag with each hyphenated part capitalised.
const TOC_TAGS = Object.fromEntries([
  'Interface', 'Title', 'Notes', 'Author', 'Version', 'Dependencies', 'RequiredDeps', 'Dep', 'OptionalDeps',
  'SavedVariables', 'SavedVariablesPerCharacter', 'SavedVariablesMachine', 'LoadOnDemand', 'LoadWith',
  'LoadManagers', 'LoadFirst', 'DefaultState', 'Secure', 'IconTexture', 'IconAtlas', 'AddonCompartmentFunc',
  'AddonCompartmentFuncOnEnter', 'AddonCompartmentFuncOnLeave', 'AllowLoad', 'AllowLoadGameType',
  'OnlyBetaAndPTR', 'Category', 'Group', 'X-Website', 'X-Curse-Project-ID', 'X-Wago-ID', 'X-WoWI-ID',
  'X-License', 'X-Category', 'X-Email', 'X-Date', 'X-Credits', 'X-Localizations', 'X-Donate', 'X-Embeds',
  'X-Revision', 'X-Feedback',
].map((tag) => [tag.toLowerCase(), tag]))

const GAME_LOCALES = Object.fromEntries(['enUS', 'enGB', 'deDE', 'esES', 'esMX', 'frFR', 'itIT', 'koKR', 'ptBR',
  'ptPT', 'ruRU', 'zhCN', 'zhTW'].map((code) => [code.toLowerCase(), code]))

const capitalised = (tag) => tag.split('-').map((part) => part.charAt(0).toUpperCase() + part.slice(1)).join('-')

export function tocTagName(tag) {
  if (TOC_TAGS[tag]) return TOC_TAGS[tag]
  const localized = /^(.+)-([a-z]{4})$/.exec(tag)
  if (localized && GAME_LOCALES[localized[2]]) return `${tocTagName(localized[1])}-${GAME_LOCALES[localized[2]]}`
  return capitalised(tag)
}
