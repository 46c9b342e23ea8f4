import { afterEach, describe, expect, it, vi } from 'vitest'
import { focusSection } from './focusSection.js'

// A page of a fixed header and a view of four blocks, laid out by hand: each block's top and
// bottom on the page, which is scrolled to its top.
function page({ height, blocks }) {
  document.body.innerHTML = '<header class="app-header"></header><div class="view"></div>'
  Object.defineProperty(document.querySelector('.app-header'), 'offsetHeight', { value: 82, configurable: true })
  Object.defineProperty(document.documentElement, 'scrollHeight', { value: height, configurable: true })
  const view = document.querySelector('.view')
  for (const [name, top, bottom] of blocks) {
    const block = document.createElement('section')
    block.className = name
    block.tabIndex = -1
    block.style.scrollMarginTop = '110px'
    block.getBoundingClientRect = () => ({ top, bottom, left: 0, right: 800, width: 800, height: bottom - top })
    block.scrollIntoView = vi.fn()
    view.append(block)
  }
  window.scrollTo = vi.fn()
  return view
}

const VIEW = [['heading', 120, 200], ['steps', 200, 260], ['source', 260, 700], ['result', 700, 1000]]

afterEach(() => { document.body.innerHTML = '' })

describe('focusSection', () => {
  it('scrolls a section that the page can bring below the header to its start', async () => {
    page({ height: 3000, blocks: VIEW })
    await focusSection('.result')
    const result = document.querySelector('.result')
    expect(document.activeElement).toBe(result)
    expect(result.scrollIntoView).toHaveBeenCalledWith({ block: 'start', behavior: 'smooth' })
    expect(window.scrollTo).not.toHaveBeenCalled()
  })

  it('near the page\'s end stops at the start of the block the header would cut, not with it half under',
    async () => {
      // The page can scroll by 200 pixels only: there the header's edge (at 282) cuts the source section.
      page({ height: window.innerHeight + 200, blocks: VIEW })
      await focusSection('.result')
      expect(document.activeElement).toBe(document.querySelector('.result'))
      expect(document.querySelector('.result').scrollIntoView).not.toHaveBeenCalled()
      expect(window.scrollTo).toHaveBeenCalledWith({ top: 260 - 110, behavior: 'smooth' })
    })

  it('leaves a page that does not scroll as it is', async () => {
    page({ height: window.innerHeight, blocks: VIEW })
    await focusSection('.result')
    expect(window.scrollTo).not.toHaveBeenCalled()
  })
})
