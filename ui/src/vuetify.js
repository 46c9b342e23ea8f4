// The widget set: only the widgets the views use, the two themes and the defaults of buttons
// and fields. The page's own line icons (AppIcon) take the place of an icon font.
import { createVuetify } from 'vuetify'
import { VAlert } from 'vuetify/components/VAlert'
import { VApp } from 'vuetify/components/VApp'
import { VBtn } from 'vuetify/components/VBtn'
import { VSelect } from 'vuetify/components/VSelect'
import { VTextField } from 'vuetify/components/VTextField'
import { de, en, es, fr } from 'vuetify/locale'
import 'vuetify/styles'

export const THEMES = {
  dark: {
    dark: true,
    colors: { background: '#10151d', surface: '#19212c', primary: '#dfb86d', secondary: '#88b7c9' },
  },
  light: {
    dark: false,
    colors: { background: '#f3f0e9', surface: '#fffdf9', primary: '#795419', secondary: '#31576f' },
    // Field labels and other medium-emphasis text keep 4.5:1 on the background and on cards.
    variables: { 'medium-emphasis-opacity': 0.7 },
  },
}

export function createAppVuetify() {
  return createVuetify({
    components: { VApp, VAlert, VBtn, VSelect, VTextField },
    locale: { locale: 'en', fallback: 'en', messages: { en, es, fr, de } },
    theme: { defaultTheme: 'dark', themes: THEMES },
    defaults: {
      VBtn: { rounded: 'lg', elevation: 0 },
      VTextField: { variant: 'outlined' },
      VSelect: { variant: 'outlined', menuIcon: '' },
      // The alerts carry their meaning in colour and text; no icon font is loaded for them.
      VAlert: { icon: false },
    },
  })
}
