import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import App from './App.vue'
import { createFrame } from './frame.js'

describe('application frame', () => {
  it('renders the product name on the start route inside the themed app', async () => {
    const plugins = createFrame({ memoryHistory: true })
    const router = plugins[plugins.length - 1]
    router.push('/')
    await router.isReady()
    const wrapper = mount(App, { global: { plugins } })
    expect(wrapper.get('[data-test="product-name"]').text()).toBe('Varnwick')
    expect(wrapper.find('.v-application').classes()).toContain('v-theme--varnwick')
  })
})
