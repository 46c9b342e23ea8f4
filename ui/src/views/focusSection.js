// Brings a section that just appeared (a summary, a result, a banner) to the user: focus without
// a jump, then a scroll to its start, smooth unless the system asks for reduced motion.
import { nextTick } from 'vue'

export async function focusSection(selector) {
  await nextTick()
  const element = document.querySelector(selector)
  if (!element) return
  element.focus({ preventScroll: true })
  const reduced = window.matchMedia?.('(prefers-reduced-motion: reduce)').matches === true
  element.scrollIntoView?.({ block: 'start', behavior: reduced ? 'auto' : 'smooth' })
}
