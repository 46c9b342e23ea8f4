# Every view in each of its main states, searched for what a player would see as a fault: text
# that runs past its box, a word broken across lines, a control outside the window or outside the
# box that clips it, a table column narrower than its header's longest word or cut off without a
# scroll cue, a field too narrow for its label, text below 4.5:1 contrast with what it is drawn on,
# and a count of one shown with the word's form for many. The installations hold long names: a
# German title of 40 letters, folder ids of 39 letters, long versions.
#
# Bounded for CI: one program for all passes; the smallest window in each language (alternating
# the theme, so each theme is seen at that size), and the first window in German in both themes,
# where colour is checked in both. Each state is reached through the view's own controls.

import os
import traceback

from harness.fixtures import quiet_proc, views_fixture, write
from harness.page import (backupsview_notice, catalogue, catalogue_forms, choose, click, import_view_idle, invoke,
    pick, reload, roundtrip_export, save_preferences, scan_over, screenshot, scroll_to, set_window, shown,
    switch_theme, tick_label, wait_still, walk_present, walk_type)
from harness.program import RUN


# Each pass: its language, its window size and the themes each state is checked in.
SWEEP_PASSES = [("en", (640, 540), ["dark"]), ("de", (640, 540), ["light"]), ("fr", (640, 540), ["dark"]),
                ("es", (640, 540), ["light"]), ("de", (1180, 800), ["dark", "light"])]
SWEEP = {}
# Pictures of one pass: the welcome view with an unusable data folder, and its two steps and the
# 18 states of the other views in each theme of the pass.
SWEEP_STATES = 18


def sweep_pictures(themes):
    return 1 + len(themes) * (2 + SWEEP_STATES)


SWEEP_TOC = """## Interface: 110002
## Title: |cff33ff99Details|r Damage Meter
## Title-deDE: |cff33ff99Details|r Schadensanzeige
## Notes: Counts the damage, healing and threat of the group in compact bars.
## Author: Orla Venn
## Version: 11.0.2.13000
## SavedVariables: DetailsDB
## SavedVariablesPerCharacter: DetailsCharDB
## X-Website: https://example.invalid/details
Details.lua
"""

# A German title of 40 letters in a folder of 39 characters, with the tags whose spelling the
# inventory loses (IconTexture, Notes-deDE, SavedVariablesPerCharacter).
SWEEP_LONG_NAME = "Gildenbankinventarverwaltungsassistenten"
SWEEP_LONG_ID = "Gildenbank_Inventarverwaltung_Assistent"
SWEEP_LONG_TOC = f"""## Interface: 110002
## Title: {SWEEP_LONG_NAME}
## Notes: Keeps the guild bank's inventory and tells who took what.
## Notes-deDE: Verwaltet das Inventar der Gildenbank und zeigt, wer was entnommen hat.
## Author: Orla Venn
## Version: 2.14.0-release-candidate
## IconTexture: Interface\\AddOns\\{SWEEP_LONG_ID}\\Media\\Icon
## Dependencies: Details
## SavedVariables: GildenbankInventarverwaltungDB
## SavedVariablesPerCharacter: GildenbankInventarverwaltungCharakterDB
## X-Curse-Project-ID: 612845
{SWEEP_LONG_ID}.lua
"""


def sweep_fixture(home):
    """The views suite's two games without the large media addon, one addon whose title carries
    colour codes, one with a long German name, addons with long folder ids, a folder for the
    archive and no game client running."""
    env, fixture = views_fixture(home, media=False)
    addons = os.path.join(fixture["retail"], "Interface/AddOns")
    write(os.path.join(addons, "Details/Details.toc"), SWEEP_TOC)
    write(os.path.join(addons, "Details/Details.lua"), "-- bars\n" * 300)
    write(os.path.join(addons, f"{SWEEP_LONG_ID}/{SWEEP_LONG_ID}.toc"), SWEEP_LONG_TOC)
    write(os.path.join(addons, f"{SWEEP_LONG_ID}/{SWEEP_LONG_ID}.lua"), "-- bank\n" * 900)
    for name in ["Details_Streamer", "ElvUI_Libraries", "BigWigs_Plugins_CountdownVoicesExtended"]:
        write(os.path.join(addons, f"{name}/{name}.toc"), f"## Interface: 110002\n## Title: {name}\n## Version: 1.0\n")
        write(os.path.join(addons, f"{name}/{name}.lua"), "-- x\n")
    # Enough addons for the list to scroll, some with long names and versions.
    for i in range(14):
        name = f"Broker_{i:02}_CurrencyTrackerExtended" if i % 3 == 0 else f"Minimap{i:02}"
        write(os.path.join(addons, f"{name}/{name}.toc"),
              f"## Interface: 110002\n## Title: {name}\n## Version: v{i}.0.{i * 7}-release-2024\n")
        write(os.path.join(addons, f"{name}/{name}.lua"), "x" * (i * 611))
    out = os.path.join(home, "exports")
    os.makedirs(out)
    SWEEP.update(fixture, out=out)
    return dict(env, VARNWICK_AUTOMATION_PROC_ROOT=quiet_proc(home)), dict(fixture, out=out)


# What a player would see as a fault, as a list of findings {element, what, text}. An element
# counts when it is drawn: not hidden, not in a closed part, not clipped away as text kept for
# assistive technology only. arguments[0]: the page's language and its counted words, each
# [form for one, form for many].
SWEEP_CHECK_SCRIPT = r"""
const [options] = arguments;
const found = [];
const seen = new Set();
const describe = (e) => {
  if (!e.tagName) return 'page';
  let name = e.tagName.toLowerCase();
  const near = e.closest('[data-test]');
  if (e.id) name += '#' + e.id;
  const classes = [...e.classList].filter((c) => !c.startsWith('v-theme')).slice(0, 3);
  if (classes.length) name += '.' + classes.join('.');
  if (near) name += ` in [data-test="${near.dataset.test}"]`;
  return name;
};
const report = (e, what, text) => {
  const key = describe(e) + what;
  if (seen.has(key)) return;
  seen.add(key);
  found.push({element: describe(e), what, text: (text ?? e.textContent).trim().replace(/\s+/g, ' ').slice(0, 60)});
};
const clippedAway = [...document.querySelectorAll('body *')].filter((e) => {
  const style = getComputedStyle(e);
  return style.clipPath !== 'none' || (style.clip !== 'auto' && style.position === 'absolute');
});
const drawn = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden' &&
  !e.closest('[aria-hidden="true"], .v-overlay, .skip-link') && !clippedAway.some((c) => c.contains(e));
const ownText = (e) => [...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
const scrolls = (style) => ['auto', 'scroll'].includes(style.overflowX);
const px = (value) => parseFloat(value) || 0;
// A scroll box shows that it scrolls when its bar takes room or is drawn over the content.
const scrollCue = (box) => {
  const style = getComputedStyle(box);
  return box.offsetHeight - box.clientHeight - px(style.borderTopWidth) - px(style.borderBottomWidth) >= 4;
};
// The width from a box's left edge to the inner edge of the cell or clipping box it sits in.
const room = (e) => {
  let box = e.parentElement;
  while (box && box !== document.body && getComputedStyle(box).overflowX === 'visible' && !box.matches('td, th')) {
    box = box.parentElement;
  }
  const style = getComputedStyle(box);
  const edge = box.getBoundingClientRect().right - px(style.borderRightWidth) -
    (box.offsetWidth - box.clientWidth - px(style.borderLeftWidth) - px(style.borderRightWidth));
  return edge - e.getBoundingClientRect().left;
};
// What of the window's width an element can be seen in: the window narrowed by every box around
// it that clips, up to the first that scrolls sideways (which is answered too).
const sight = (e) => {
  let left = 0, right = innerWidth;
  for (let box = e.parentElement; box && box !== document.documentElement; box = box.parentElement) {
    const style = getComputedStyle(box);
    if (style.overflowX === 'visible') continue;
    const r = box.getBoundingClientRect();
    const inner = [r.left + px(style.borderLeftWidth), r.left + px(style.borderLeftWidth) + box.clientWidth];
    if (scrolls(style) && box.scrollWidth > box.clientWidth + 1) {
      return {left: Math.max(left, inner[0]), right: Math.min(right, inner[1]), scroller: box};
    }
    left = Math.max(left, inner[0]);
    right = Math.min(right, inner[1]);
  }
  return {left, right, scroller: null};
};
const width = innerWidth;
const canvas = document.createElement('canvas').getContext('2d');
const textWidth = (text, style) => {
  canvas.font = style.font;
  const shown = style.textTransform === 'uppercase' ? text.toUpperCase() : text;
  return canvas.measureText(shown).width + px(style.letterSpacing) * shown.length;
};

for (const e of document.querySelectorAll('body *')) {
  if (!drawn(e) || ['SCRIPT', 'STYLE', 'svg', 'path', 'OPTION', 'DATALIST'].includes(e.tagName)) continue;
  const style = getComputedStyle(e);
  const text = ownText(e);
  // Text that runs past its box (inline boxes are measured by the block they sit in): a box that
  // clips loses what runs past it; one that lets it show loses it past the cell or clipping box
  // it sits in.
  if ((text || e.matches('td, th, button, label, summary, dd, dt')) && style.display !== 'inline' &&
      !scrolls(style) && e.clientWidth > 0 && e.scrollWidth > e.clientWidth + 2 && e.innerText.trim()) {
    const limit = style.overflowX === 'visible' ? room(e) : e.clientWidth;
    if (e.scrollWidth > limit + 2) report(e, `content ${e.scrollWidth}px in ${Math.round(limit)}px`);
  }
  // Text placed beyond the window's sides, unless a scroll box (with its bar) holds it.
  if (text) {
    const r = e.getBoundingClientRect();
    const box = e.parentElement.closest('.table-scroll, [data-scrolls]');
    if ((r.right > width + 1 || r.left < -1) && !(box && scrollCue(box))) {
      report(e, `outside the window (${Math.round(r.left)}..${Math.round(r.right)} of ${width})`);
    }
  }
  // Tables wider than their box: the box must scroll and show it.
  if (e.tagName === 'TABLE') {
    const box = e.parentElement;
    if (e.offsetWidth > box.clientWidth + 1 && !(scrolls(getComputedStyle(box)) && scrollCue(box))) {
      report(e, `table ${e.offsetWidth}px in ${box.clientWidth}px without a scroll bar`, '');
    }
  }
}

// Controls: each wholly inside the window and the boxes that clip it, or inside a box that
// scrolls sideways and shows it.
const CONTROLS = 'button, a[href], input:not([type="hidden"]), select, textarea, summary, [role="button"], ' +
  '[role="tab"], [role="checkbox"], [role="switch"], [role="radio"]';
for (const control of document.querySelectorAll(CONTROLS)) {
  if (!drawn(control)) continue;
  const r = control.getBoundingClientRect();
  if (r.width === 0 || r.height === 0) continue;
  const view = sight(control);
  if (r.left < view.left - 1 || r.right > view.right + 1) {
    if (view.scroller && scrollCue(view.scroller)) continue;
    const label = control.innerText?.trim() || control.getAttribute('aria-label') || control.value || '';
    report(control, `control at ${Math.round(r.left)}..${Math.round(r.right)} outside its sight ` +
      `${Math.round(view.left)}..${Math.round(view.right)}${view.scroller ? ' in a box without a scroll cue' : ''}`, label);
  }
}

// Tables: each column at least as wide as its header's longest word, and none cut off at the
// edge of what shows unless the box shows that it scrolls.
for (const table of document.querySelectorAll('table')) {
  if (!drawn(table)) continue;
  for (const th of table.querySelectorAll('th:not([scope="row"])')) {
    if (!drawn(th)) continue;
    const style = getComputedStyle(th);
    const shownText = [...th.querySelectorAll('*')].concat(th).filter((x) => drawn(x)).flatMap((x) =>
      [...x.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent)).join(' ');
    const words = shownText.trim().split(/\s+/).filter(Boolean);
    if (!words.length) continue;
    const longest = words.reduce((a, b) => (textWidth(b, style) > textWidth(a, style) ? b : a));
    const space = th.clientWidth - px(style.paddingLeft) - px(style.paddingRight);
    if (space + 1 < textWidth(longest, style)) {
      report(th, `column ${Math.round(space)}px for its header's word of ${Math.round(textWidth(longest, style))}px`, longest);
    }
  }
  for (const cell of table.querySelectorAll('th, td')) {
    if (!drawn(cell)) continue;
    const r = cell.getBoundingClientRect();
    const view = sight(cell);
    if ((r.right > view.right + 1 || r.left < view.left - 1) && !(view.scroller && scrollCue(view.scroller))) {
      report(table, `column cut off at ${Math.round(view.right)}px (cell ${Math.round(r.left)}..${Math.round(r.right)}) ` +
        'without a scroll cue', cell.innerText);
      break;
    }
  }
}

// Fields: the typing area holds 12 characters and the label whole.
for (const field of document.querySelectorAll('.v-field')) {
  if (!drawn(field)) continue;
  const input = field.querySelector('.v-field__input');
  const label = field.querySelector('.v-field-label:not(.v-field-label--floating)') || field.querySelector('.v-field-label');
  const space = input ? input.clientWidth - px(getComputedStyle(input).paddingLeft) -
    px(getComputedStyle(input).paddingRight) : field.clientWidth;
  const least = textWidth('0'.repeat(12), getComputedStyle(input || field));
  const labelWidth = label && label.textContent.trim() ? textWidth(label.textContent.trim(), getComputedStyle(label)) : 0;
  if (space + 1 < least || space + 1 < labelWidth) {
    report(field, `field ${Math.round(space)}px for label ${Math.round(labelWidth)}px, 12 characters ${Math.round(least)}px`,
           label ? label.textContent : '');
  }
}

// Words broken across lines. Code (paths, ids, hashes) may break anywhere, a word after a hyphen
// or a slash, and a long run of hexadecimal digits is no word.
const range = document.createRange();
const lineOf = (node, at) => {
  range.setStart(node, at);
  range.setEnd(node, at + 1);
  const r = [...range.getClientRects()].find((rect) => rect.width > 0);
  return r ? r.top + r.height / 2 : null;
};
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
for (let node = walker.nextNode(); node; node = walker.nextNode()) {
  const parent = node.parentElement;
  if (!parent || parent.closest('code, pre, kbd, samp, script, style') || !drawn(parent)) continue;
  for (const m of node.textContent.matchAll(/\S{2,}/g)) {
    if (/^[0-9a-f]{16,}$/i.test(m[0])) continue;
    range.setStart(node, m.index);
    range.setEnd(node, m.index + m[0].length);
    const rects = [...range.getClientRects()].filter((rect) => rect.width > 0);
    if (rects.length < 2 || Math.max(...rects.map((x) => x.top)) - Math.min(...rects.map((x) => x.top)) < 2) continue;
    let line = lineOf(node, m.index);
    for (let i = 1; i < m[0].length; i++) {
      const next = lineOf(node, m.index + i);
      if (next !== null && line !== null && next > line + 2 && !'-\u2010\u2011/\u00ad'.includes(m[0][i - 1])) {
        report(parent, 'word broken across lines', `${m[0].slice(0, i)}|${m[0].slice(i)}`);
        break;
      }
      if (next !== null) line = next;
    }
  }
}

// Contrast: the text's colour against what it is drawn on, each with the opacity of the groups
// it sits in (WCAG's relative luminance). A background gradient counts by its least favourable
// stop; the overlays a control draws behind its text count as background. Disabled controls are
// held to 3:1: legible, and still plainly dimmed.
const parse = (c) => {
  const m = /rgba?\(([^)]*)\)/.exec(c || '');
  if (!m) return null;
  const p = m[1].split(/[\s,\/]+/).filter(Boolean).map(parseFloat);
  return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
};
const over = (top, base) => [0, 1, 2].map((i) => top[i] * top[3] + base[i] * (1 - top[3]));
const mix = (a, b, t) => [0, 1, 2].map((i) => a[i] * (1 - t) + b[i] * t);
const luminance = (c) => {
  const [r, g, b] = c.map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
};
const ratio = (a, b) => { const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
const hex = (c) => '#' + c.map((v) => Math.round(v).toString(16).padStart(2, '0')).join('');
// The backgrounds an element paints: its colour, its gradient's stops, and the overlay children a
// control draws under its content where the text is.
const paints = (box, point, path) => {
  const style = getComputedStyle(box);
  const layers = [];
  const colour = parse(style.backgroundColor);
  if (colour && colour[3] > 0) layers.push({choices: [colour], opacity: 1});
  if (/gradient/.test(style.backgroundImage)) {
    const stops = [...style.backgroundImage.matchAll(/rgba?\([^)]*\)/g)].map((m) => parse(m[0]));
    if (stops.length) layers.push({choices: stops, opacity: 1});
  }
  for (const child of box.children) {
    if (path.includes(child) || !/(^|[_-])(overlay|underlay)\b/.test(child.className?.baseVal ?? child.className) ||
        child.classList.contains('v-overlay')) continue;
    const r = child.getBoundingClientRect();
    if (point.x < r.left || point.x > r.right || point.y < r.top || point.y > r.bottom) continue;
    const cs = getComputedStyle(child);
    const fill = parse(cs.backgroundColor);
    if (fill && fill[3] > 0 && px(cs.opacity) > 0) layers.push({choices: [fill], opacity: parseFloat(cs.opacity)});
  }
  return layers;
};
const textColours = (e, point) => {
  const path = [];
  for (let box = e; box; box = box.parentElement) path.unshift(box);
  const fg = parse(getComputedStyle(e).color);
  // Render the groups from the page's canvas down: a group's opacity blends all it holds.
  const render = (i, base) => {
    const box = path[i];
    let behind = [base];
    for (const layer of paints(box, point, path)) {
      behind = behind.flatMap((b) => layer.choices.map((c) => mix(b, over(c, b), layer.opacity))).slice(0, 12);
    }
    const inner = i + 1 < path.length ? behind.flatMap((b) => render(i + 1, b)) :
      behind.map((b) => ({text: over(fg, b), back: b}));
    const opacity = parseFloat(getComputedStyle(box).opacity);
    return inner.map(({text, back}) => ({text: mix(base, text, opacity), back: mix(base, back, opacity)}));
  };
  return fg ? render(0, [255, 255, 255]) : [];
};
const textPoint = (e) => {
  for (const n of e.childNodes) {
    if (n.nodeType !== Node.TEXT_NODE || !n.textContent.trim()) continue;
    range.selectNodeContents(n);
    const r = [...range.getClientRects()].find((rect) => rect.width > 0);
    if (r) return {x: r.left + r.width / 2, y: r.top + r.height / 2};
  }
  const r = e.getBoundingClientRect();
  return {x: r.left + r.width / 2, y: r.top + r.height / 2};
};
for (const e of document.querySelectorAll('body *')) {
  const value = e.matches('input:not([type="checkbox"]):not([type="radio"]):not([type="hidden"]), textarea') && e.value;
  if (!(ownText(e) || value) || !drawn(e) || ['SCRIPT', 'STYLE', 'OPTION'].includes(e.tagName)) continue;
  const style = getComputedStyle(e);
  let shown = 1;
  for (let box = e; box; box = box.parentElement) shown *= parseFloat(getComputedStyle(box).opacity);
  if ((parse(style.color) ?? [0, 0, 0, 0])[3] === 0 || shown < 0.05) continue;  // drawn elsewhere (a select's value)
  const disabled = !!e.closest('[disabled], [aria-disabled="true"], .v-btn--disabled, .v-input--disabled, .v-field--disabled');
  const least = disabled ? 3 : 4.5;
  let worst = null;
  for (const {text, back} of textColours(e, textPoint(e))) {
    const r = ratio(text, back);
    if (!worst || r < worst.r) worst = {r, text, back};
  }
  if (worst && worst.r < least) {
    report(e, `contrast ${worst.r.toFixed(2)}:1 (text ${hex(worst.text)} on ${hex(worst.back)}), ` +
      `below ${least}:1${disabled ? ' for a disabled control' : ''}`, value || undefined);
  }
}

// A count that takes the form for one, shown with the form for many ("1 files").
const plural = new Intl.PluralRules(options.language);
const page = document.body.innerText.replace(/[ \t\r\n]+/g, ' ');
const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
for (const [one, many] of options.counted) {
  if (one.toLowerCase() === many.toLowerCase()) continue;
  const counted = new RegExp(`(?<![\\d.,:\\u00a0\\u202f])(\\d+) (${escape(many)})(?![\\p{L}\\p{N}])`, 'giu');
  for (const m of page.matchAll(counted)) {
    if (plural.select(Number(m[1])) === 'one') {
      report(document, `count ${m[1]} shown with the form for many ("${many}", not "${one}")`,
        page.slice(Math.max(0, m.index - 20), m.index + m[0].length + 10));
    }
  }
}
return found;
"""


def sweep_check(driver, where, theme, problems, shots):
    """Checks what the page shows now and takes its picture; the findings go to `problems`."""
    wait_still(driver, f"{where} to settle")
    counted = [forms for forms in catalogue_forms(SWEEP["language"]).values() if len(forms) == 2]
    for finding in driver.execute(SWEEP_CHECK_SCRIPT, [{"language": SWEEP["language"], "counted": counted}]):
        problems.append(f"{where} {theme}: {finding['element']}: {finding['what']}: \"{finding['text']}\"")
    name = "sweep-" + where.replace(" ", "-").replace("/", "-") + f"-{theme}"
    # The pictures are for whoever looks at them; a busy machine's driver may hold one back, which
    # is told but does not stop the checks.
    try:
        shots[name] = list(screenshot(driver, name, 10, 2)) == driver.execute("return [innerWidth, innerHeight]")
    except OSError as e:
        shots[name] = None
        print(f"  {where} {theme}: no picture ({e})")


def sweep_theme(driver):
    return "light" if driver.execute(
        "return document.querySelector('.v-application').classList.contains('v-theme--light')") else "dark"


def sweep_state(driver, where, problems, shots, target=None):
    """The state in each theme of the pass (the header's button switches it and keeps the view's
    state; with two, the next state starts in the theme this one ends in), scrolled to `target`
    (None: the page's top; "keep": where the view left it) for the pictures."""
    for i in range(len(SWEEP["themes"])):
        if i > 0:
            switch_theme(driver, "light" if sweep_theme(driver) == "dark" else "dark")
        if target != "keep":
            scroll_to(driver, target)
        sweep_check(driver, where, sweep_theme(driver), problems, shots)


def sweep_welcome(driver, where, problems, shots):
    """The welcome view's language step with a data folder that cannot be used (its section
    shows, a path typed in it; no preferences can be read then, so the window keeps its default
    theme), then the language and installation steps in the pass's themes."""
    data = RUN["data_dir"]
    aside = data + ".aside"
    os.rename(data, aside)
    write(data, "")  # a file where the folder should be
    try:
        reload(driver)
        shown(driver, "#/welcome")
        walk_present(driver, '[data-test="data-location"]')
        click(driver, f'[data-language="{SWEEP["language"]}"]')  # the view speaks the language chosen
        walk_type(driver, '[data-test="data-path"] input', os.path.join(SWEEP["out"], "settings"))
        scroll_to(driver, '[data-test="data-location"]')
        sweep_check(driver, f"{where} welcome/unusable-folder", sweep_theme(driver), problems, shots)
    finally:
        os.remove(data)
        os.rename(aside, data)
    try:
        for theme in SWEEP["themes"]:
            save_preferences(driver, onboardingCompleted=False, theme=theme)
            reload(driver)
            shown(driver, "#/welcome")
            sweep_check(driver, f"{where} welcome/language", theme, problems, shots)
            click(driver, f'[data-language="{SWEEP["language"]}"]')
            click(driver, '[data-test="welcome-continue"]')
            walk_present(driver, '[data-test="installation-manager"] [data-path]')
            sweep_check(driver, f"{where} welcome/installations", theme, problems, shots)
    finally:
        sweep_onboarded(driver)


def sweep_onboarded(driver):
    save_preferences(driver, onboardingCompleted=True, theme=SWEEP["themes"][0], language=SWEEP["language"])
    reload(driver)
    walk_present(driver, '[data-test="sidebar"]')


def sweep_go(driver, section):
    click(driver, f'[data-section="{section}"]')
    shown(driver, f"#/{section}")
    scan_over(driver)


def sweep_dashboard(driver, where, problems, shots):
    sweep_go(driver, "dashboard")
    driver.execute("document.querySelectorAll('main details').forEach((d) => { d.open = true; })")
    sweep_state(driver, f"{where} dashboard", problems, shots)


def sweep_addons(driver, where, problems, shots):
    sweep_go(driver, "addons")
    walk_present(driver, f'[data-addon="{SWEEP_LONG_ID}"]')
    click(driver, f'[data-addon="{SWEEP_LONG_ID}"] .addon-title')
    walk_present(driver, '[data-test="addon-detail"]')
    sweep_state(driver, f"{where} addons/detail", problems, shots, '[data-test="addon-detail"]')
    # The TOC files' fields, at the detail's end.
    driver.execute("const d = document.querySelector('[data-test=\"addon-detail\"]');"
                   "d.querySelectorAll('details').forEach((e) => { e.open = true; });"
                   "d.scrollTop = d.scrollHeight;")
    sweep_state(driver, f"{where} addons/tocs", problems, shots, '.toc-fields')


def sweep_export(driver, where, problems, shots):
    sweep_go(driver, "export")
    sweep_state(driver, f"{where} export/full", problems, shots)
    click(driver, '[data-mode="selective"]')
    walk_present(driver, '[data-test="export-selection"]')
    driver.execute("document.querySelectorAll('.selection-list').forEach((d) => { d.open = true; })")
    sweep_state(driver, f"{where} export/selective", problems, shots, '[data-test="export-selection"]')
    tick_label(driver, '[data-test="export-profiles"]', "ALICE / Silvermoon / Hero")
    walk_type(driver, '[data-test="export-destination-path"] input', os.path.join(SWEEP["out"], "review.varnwick"))
    click(driver, '[data-test="export-review"]')
    walk_present(driver, '.export-preview')
    sweep_state(driver, f"{where} export/review", problems, shots, '.export-preview')


def sweep_import(driver, where, problems, shots):
    sweep_go(driver, "import")
    import_view_idle(driver)
    sweep_state(driver, f"{where} import/source", problems, shots)
    walk_type(driver, '[data-test="import-archive"] input', SWEEP["archive"])
    pick(driver, '[data-test="import-destination"]', f"{catalogue(SWEEP['language'])['variant.classic_era']} — {SWEEP['era']}")
    import_view_idle(driver)
    click(driver, '[data-test="import-analyze"]')
    walk_present(driver, '[data-test="import-comparison"] [data-test="row-decision"]')
    driver.execute("document.querySelector('[data-test=\"import-mappings\"]').open = true")
    sweep_state(driver, f"{where} import/compared", problems, shots, '[data-test="import-comparison"]')
    pick(driver, '[data-test="import-mode"]', catalogue(SWEEP["language"])["import.mode_selective"])
    walk_present(driver, '[data-test="row-select"]')
    driver.execute("document.querySelector('[data-test=\"row-select\"]').click()")
    sweep_state(driver, f"{where} import/selective", problems, shots, '.import-table')
    click(driver, '[data-test="import-review"]')
    walk_present(driver, '[data-test="import-confirm"]')
    sweep_state(driver, f"{where} import/review", problems, shots, '[data-test="import-confirm"]')


def sweep_compare(driver, where, problems, shots):
    sweep_go(driver, "compare")
    sweep_state(driver, f"{where} compare/form", problems, shots)
    click(driver, '[data-test="compare-run"]')
    walk_present(driver, '[data-test="compare-results"]')
    for category in ["addons", "files"]:
        choose(driver, '[data-test="compare-category"]', category)
        sweep_state(driver, f"{where} compare/{category}", problems, shots, '[data-test="compare-results"]')


def sweep_backups(driver, where, problems, shots):
    sweep_go(driver, "backups")
    walk_present(driver, f'[data-backup="{SWEEP["backup"]}"]')
    sweep_state(driver, f"{where} backups/list", problems, shots, '[data-test="backups-list"]')
    click(driver, f'[data-backup="{SWEEP["backup"]}"] [data-test="backup-details"]')
    walk_present(driver, '[data-test="backup-files"] li')
    driver.execute("document.querySelector('[data-test=\"backup-delete\"]').open = true")
    click(driver, '[data-test="backup-verify"]')
    backupsview_notice(driver, "the verification")
    # Where the view leaves the page: the notice must be in sight.
    sweep_state(driver, f"{where} backups/verified", problems, shots, "keep")
    click(driver, '[data-test="backup-prepare"]')
    walk_present(driver, '[data-test="backup-plan-files"] li')
    sweep_state(driver, f"{where} backups/review", problems, shots, '[data-test="backup-review"]')
    choose(driver, '[data-test="backups-section"]', "history")
    walk_present(driver, '[data-entry]')
    sweep_state(driver, f"{where} backups/history", problems, shots, '[data-test="backups-list"]')


def sweep_settings(driver, where, problems, shots):
    """Settings opened from the page before scrolled to its end: it opens at its top."""
    driver.execute("window.scrollTo({top: document.documentElement.scrollHeight, behavior: 'instant'})")
    sweep_go(driver, "settings")
    opened = driver.execute("return scrollY")
    if opened > 0:
        problems.append(f"{where} settings: opens scrolled down by {opened}px")
        screenshot(driver, f"sweep-{where.replace(' ', '-')}-settings-opened")
    sweep_state(driver, f"{where} settings", problems, shots)


SWEEP_VIEWS = [sweep_welcome, sweep_dashboard, sweep_addons, sweep_export, sweep_import, sweep_compare,
               sweep_backups, sweep_settings]


def sweep_set_up(driver, fixture):
    """Both games known, the retail one selected; an archive of the retail game, and its import
    into the classic era game, which leaves a backup and a history."""
    invoke(driver, "add_installation", {"path": fixture["retail"], "select": True})
    invoke(driver, "add_installation", {"path": fixture["era"], "select": False})
    save_preferences(driver, onboardingCompleted=True, theme="dark", language="en")
    SWEEP["archive"] = roundtrip_export(driver, fixture["retail"], os.path.join(fixture["out"], "retail.varnwick"),
                                        {"mode": "full"})["archive"]["path"]
    preview = invoke(driver, "analyze_import", {"request": {
        "archive": SWEEP["archive"], "destination": fixture["era"],
        "options": {"choices": [{"path": "WTF/Config.wtf", "action": "replace"}]}, "operationId": "e2e-sweep-import"}})
    result = invoke(driver, "run_import", {"request": {
        "planId": preview["planId"], "operationId": "e2e-sweep-import", "confirmed": True}})
    SWEEP["backup"] = result["operationId"]
    return result["written"] > 0, result


def sweep_pass(language, size, themes):
    def check(driver, fixture):
        SWEEP.update(language=language, themes=themes)
        if "backup" not in SWEEP:
            ok, result = sweep_set_up(driver, fixture)
            if not ok:
                return False, ["the set-up", result]
        sweep_onboarded(driver)
        inner = set_window(driver, size)
        where = f"{language} {inner[0]}x{inner[1]}"
        problems, shots = [], {}
        try:
            for view in SWEEP_VIEWS:
                try:
                    view(driver, where, problems, shots)
                except Exception as e:
                    step = [f for f in traceback.extract_tb(e.__traceback__) if f.filename.endswith("sweep.py")][-1]
                    problems.append(f"{where} {view.__name__[len('sweep_'):]}: could not be reached: {e}"
                                    f" (at line {step.lineno}: {step.line})")
                    sweep_onboarded(driver)
        finally:
            set_window(driver, (1180, 800))
        failed = [name for name, ok in shots.items() if ok is False]
        for line in problems:
            print(f"  {line}")
        return not problems and not failed and len(shots) == sweep_pictures(themes), dict(
            problems=len(problems), shots=len(shots), bad_shots=failed)
    return check


# The first pass makes the archive and the backup that the views show; all passes share one
# program, each reloading the page in its language and theme.
SWEEP_CASES = [
    dict(name=f"every view fits in {language} at {size[0]} x {size[1]}, {' and '.join(themes)} theme"
         f"{'s' if len(themes) > 1 else ''}", fixture=True, check=sweep_pass(language, size, themes))
    for language, size, themes in SWEEP_PASSES]
