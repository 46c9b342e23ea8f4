// Brings a section that just appeared (a summary, a result, a banner) to the user: focus without
// a jump, then a scroll to its start, smooth unless the system asks for reduced motion.
import { nextTick } from 'vue'

export async function focusSection(selector) {
  await nextTick()
  const element = document.querySelector(selector)
  if (!element) return
  element.focus({ preventScroll: true })
  const reduced = window.matchMedia?.('(prefers-reduced-motion: reduce)').matches === true
  const behavior = reduced ? 'auto' : 'smooth'
  const stop = stopBeforeTheEnd(element)
  if (stop === null) element.scrollIntoView?.({ block: 'start', behavior })
  else window.scrollTo?.({ top: stop, behavior })
}

// A section near the page's end cannot reach its place below the fixed header: the page would
// stop at its end with whatever lies there half under the header (a view's title, a section's
// heading). It stops instead at the start of the block that the header's edge would cut, so that
// every block above the section shows whole or not at all. Null: the section reaches its place.
function stopBeforeTheEnd(element) {
  const page = document.documentElement
  const end = page.scrollHeight - window.innerHeight
  const margin = parseFloat(getComputedStyle(element).scrollMarginTop) || 0
  const wanted = element.getBoundingClientRect().top + window.scrollY - margin
  if (end <= 0 || wanted <= end) return null
  const header = document.querySelector('.app-header')?.offsetHeight ?? 0
  const edge = end + header
  for (const block of element.parentElement?.children ?? []) {
    const box = block.getBoundingClientRect()
    const top = box.top + window.scrollY
    if (top < edge && box.bottom + window.scrollY > edge) return Math.max(0, top - margin)
  }
  return end
}
