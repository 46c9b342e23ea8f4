// Numbers and dates in the conventions of the active language.
import { useI18n } from 'vue-i18n'

export function formatNumber(language, value, options) {
  return new Intl.NumberFormat(language, options).format(value)
}

export function formatDate(language, ms) {
  return new Intl.DateTimeFormat(language, { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(ms))
}

export function useFormat() {
  const { locale } = useI18n()
  return {
    number: (value, options) => formatNumber(locale.value, value, options),
    date: (ms) => formatDate(locale.value, ms),
  }
}
