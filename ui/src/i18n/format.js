// Numbers and dates in the conventions of the active language.
import { useI18n } from 'vue-i18n'

export function formatNumber(language, value, options) {
  return new Intl.NumberFormat(language, options).format(value)
}

export function formatDate(language, ms) {
  return new Intl.DateTimeFormat(language, { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(ms))
}

export function useFormat() {
  const { locale, t } = useI18n()
  const number = (value, options) => formatNumber(locale.value, value, options)
  return {
    number,
    date: (ms) => formatDate(locale.value, ms),
    // A count and its counted word in the form the count takes: "1 file", "2 files".
    count: (value, key) => `${number(value)} ${t(key, value)}`,
  }
}
