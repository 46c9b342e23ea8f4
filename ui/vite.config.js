import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The build output is embedded into the program and served from its own origin, so asset URLs
// stay absolute and nothing is inlined: the page's policy allows no inline script, and the
// emblem stays a file of its own.
export default defineConfig({
  base: '/',
  plugins: [vue()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    // The page is read from the program's own memory, not a network: the main script may be
    // larger than a web page's would, as long as the views fetched later stay apart.
    chunkSizeWarningLimit: 800,
  },
  test: {
    environment: 'happy-dom',
    // Mounting the whole shell with the widget set takes seconds on a busy two-core machine, and
    // a case that walks the import view through several states took over 20 s on a loaded one.
    testTimeout: 60000,
    server: { deps: { inline: ['vuetify'] } },
    // The files of a worker share its page and its module graph: set up once, the widget set, the
    // page and the libraries cost a few seconds instead of over twenty, which a fork a file spent
    // again on every file. The setup file gives each file the page as the previous one found it.
    pool: 'forks',
    isolate: false,
    setupFiles: ['src/testing/setup.js'],
  },
})
