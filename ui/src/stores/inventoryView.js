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
