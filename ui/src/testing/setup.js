// The test files run one after another in one page and one module graph: loading the widget set,
// the page and the libraries once instead of once a file is most of what the suite saves. Each
// file leaves the page as it found it, so that no file sees what another one left: the elements
// it added to the document, the attributes it set on the root element, the properties it laid on
// the root element or the window (a fixed height, a scroll stand-in, the shell's bridge) and the
// globals it stubbed.
import { afterAll, beforeAll, vi } from 'vitest'

let head
let rootAttributes
let rootProperties
let windowProperties

beforeAll(() => {
  head = new Set(document.head.childNodes)
  rootAttributes = [...document.documentElement.attributes].map(({ name, value }) => [name, value])
  rootProperties = new Set(Object.getOwnPropertyNames(document.documentElement))
  windowProperties = new Map(Object.getOwnPropertyNames(window)
    .map((name) => [name, { descriptor: Object.getOwnPropertyDescriptor(window, name), value: read(name) }]))
})

// The page's own globals are accessors whose setter keeps what a test assigns: their value is
// compared and set back through them.
function read(name) {
  try {
    return window[name]
  } catch {
    return undefined
  }
}

const sameDescriptor = (a, b) => a.value === b.value && a.get === b.get && a.set === b.set

afterAll(() => {
  vi.unstubAllGlobals()
  document.body.replaceChildren()
  for (const node of [...document.head.childNodes]) if (!head.has(node)) node.remove()
  const root = document.documentElement
  for (const { name } of [...root.attributes]) root.removeAttribute(name)
  for (const [name, value] of rootAttributes) root.setAttribute(name, value)
  for (const name of Object.getOwnPropertyNames(root)) if (!rootProperties.has(name)) delete root[name]
  for (const name of Object.getOwnPropertyNames(window)) {
    const before = windowProperties.get(name)
    const now = Object.getOwnPropertyDescriptor(window, name)
    if (!before) {
      if (now.configurable) delete window[name]
    } else if (!sameDescriptor(now, before.descriptor)) {
      if (now.configurable) Object.defineProperty(window, name, before.descriptor)
    } else if (now.set && read(name) !== before.value) {
      window[name] = before.value
    }
  }
})
