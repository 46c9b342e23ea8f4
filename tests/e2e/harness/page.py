"""Steps in the page that several suites take: commands through the bridge, what the page shows,
clicks, screenshots, and the views' own controls."""

import json
import os
import time

from harness.program import RUN
from harness.webdriver import (ELEMENT, INVOKE_SCRIPT, LIMIT, ORIGIN, PAGE_READY_SCRIPT, POLL_INTERVAL, WebDriverError,
    poll, wait_until)


CATALOGUES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "ui", "src", "i18n")


def catalogue_forms(language):
    """Every key's forms: one for most texts; a counted word's two, "one | other"."""
    with open(os.path.join(CATALOGUES, f"{language}.json"), encoding="utf-8") as f:
        return {f"{g}.{k}": text.split(" | ") for g, texts in json.load(f).items() for k, text in texts.items()}


def catalogue(language):
    """Every key's text as a lookup without a count shows it (a counted word in its other form)."""
    return {key: forms[-1] for key, forms in catalogue_forms(language).items()}


def invoke(driver, name, args):
    got = driver.execute_async(INVOKE_SCRIPT, [name, args])
    if got["outcome"] != "resolve":
        raise RuntimeError(f"{name} was refused: {got['value']}")
    return got["value"]


def save_preferences(driver, **changes):
    current = invoke(driver, "load_preferences", {})["preferences"]
    current.update(changes)
    return invoke(driver, "save_preferences", {"preferences": current})["preferences"]


SHOWN_SCRIPT = """
// What the page shows: its route, title, theme, language code and sidebar, once a view is in place.
const h1 = document.querySelector('main h1');
if (!h1) return null;
const app = document.querySelector('.v-application');
const theme = [...app.classList].find((c) => c.startsWith('v-theme--'));
const nav = document.querySelector('[data-test="sidebar"]');
return {route: location.hash, title: h1.textContent.trim(), theme: theme && theme.slice(9),
        language: document.querySelector('[data-test="language-code"]').textContent.trim(),
        lang: document.documentElement.lang,
        themeButton: !!document.querySelector('[data-test="theme-button"]'),
        sections: nav ? [...nav.querySelectorAll('a')].map((a) => a.dataset.section) : null,
        links: nav ? [...nav.querySelectorAll('a')].map((a) => a.textContent.trim()) : null,
        scanStatus: !!document.querySelector('[data-test="scan-status"]'),
        background: getComputedStyle(app).backgroundColor};
"""


def shown(driver, route):
    """What the page shows once it is on `route` (the fragment, e.g. "#/dashboard")."""
    return poll(f"the page on {route}", lambda: (lambda v: v if v and v["route"] == route else None)(
        driver.execute(SHOWN_SCRIPT)), 20)


def reload(driver):
    driver.s("POST", "/refresh", {})
    wait_until("the page after reloading", lambda: driver.execute(PAGE_READY_SCRIPT), 30)


CLICKABLE_SCRIPT = """
// Whether the element `css` can take a click as a player gives it: answers [element, null] when it
// can, else [null, what it still waits for]. Scrolls it to the middle first, as a player scrolls
// to what they press (at once: the page itself scrolls smoothly).
const [css] = arguments;
const element = document.querySelector(css);
if (!element) return [null, 'present'];
if (!element.getClientRects().length) return [null, 'visible'];
for (let e = element; e; e = e.parentElement) {
  const style = getComputedStyle(e);
  if (style.visibility === 'hidden' || style.opacity === '0') return [null, 'visible'];
}
if (element.disabled || element.matches('fieldset:disabled *, [aria-disabled="true"], .v-btn--disabled, ' +
                                         '.v-field--disabled, .v-input--disabled *')) {
  return [null, 'enabled'];
}
element.scrollIntoView({block: 'center', inline: 'center', behavior: 'instant'});
const box = element.getBoundingClientRect();
const x = box.left + box.width / 2, y = box.top + box.height / 2;
if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) return [null, 'in view'];
// Still where it was at the last look: a widget that slides or grows in takes the click elsewhere.
const at = [box.left, box.top, box.width, box.height].map(Math.round).join(' ');
const moved = element.__e2eAt !== at;
element.__e2eAt = at;
if (moved) return [null, 'still'];
const hit = document.elementFromPoint(x, y);
if (!hit || (hit !== element && !element.contains(hit))) {
  const name = !hit ? 'nothing' : hit.tagName.toLowerCase() + (hit.className && typeof hit.className === 'string' ?
    '.' + hit.className.trim().split(/\\s+/).join('.') : '');
  return [null, `not covered (${name} is at its centre)`];
}
return [element, null];
"""

# What the driver answers when a click came too soon after all: the element was replaced, hidden
# or covered between the look and the click. The click then waits again, within the same bound.
CLICK_TOO_SOON = ("stale element reference", "element not interactable", "element click intercepted")


def clickable(driver, css, limit=LIMIT):
    """The element `css` once it is present, visible, enabled, in view, still and not covered by
    another element at its centre."""
    state = {"waiting": "present"}

    def look():
        element, waiting = driver.execute(CLICKABLE_SCRIPT, [css])
        state["waiting"] = waiting
        return element

    try:
        return poll(f"{css} to take a click", look, limit)
    except RuntimeError as e:
        raise RuntimeError(f"{e} (not yet {state['waiting']})") from None


def click(driver, css, limit=LIMIT):
    """Clicks the element `css` with the pointer once it can take the click (see clickable); a
    view locks its controls while it loads, and redraws them when a scan or a list call ends."""
    end = time.monotonic() + limit
    while True:
        element = clickable(driver, css, max(end - time.monotonic(), POLL_INTERVAL))
        try:
            driver.s("POST", f"/element/{element[ELEMENT]}/click", {})
            return
        except WebDriverError as e:
            if not any(reason in str(e) for reason in CLICK_TOO_SOON) or time.monotonic() >= end:
                raise RuntimeError(f"clicking {css}: {e}") from None


STILL_SCRIPT = """
// Whether the page has stopped moving: no transition or animation with an end is running (a
// progress bar's endless one does not count) and the main area's layout is what it was at the
// last look.
const running = document.getAnimations().filter((a) => a.playState === 'running' &&
  Number.isFinite(a.effect && a.effect.getComputedTiming().endTime));
const main = document.querySelector('main') || document.body;
const box = main.getBoundingClientRect();
const at = [scrollX, scrollY, innerWidth, innerHeight, box.width, box.height, document.documentElement.scrollHeight].join(' ');
const same = window.__e2eStillAt === at;
window.__e2eStillAt = at;
return running.length === 0 && same;
"""


# How long the page's layout must hold between two looks to count as still.
STILL_HOLD = 0.1


def wait_still(driver, what="the page to stop moving", limit=LIMIT):
    """Waits until the page's transitions have ended and its layout holds (before a picture, or
    before reading what a widget shows once it has settled)."""
    wait_until(what, lambda: driver.execute(STILL_SCRIPT), limit, STILL_HOLD)


VISIBLE_TEXTS_SCRIPT = """
const texts = [];
const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
for (let node = walk.nextNode(); node; node = walk.nextNode()) {
  const text = node.textContent.trim();
  const element = node.parentElement;
  if (text && element && element.getClientRects().length && getComputedStyle(element).visibility !== 'hidden') {
    texts.push(text);
  }
}
for (const element of document.querySelectorAll('[aria-label]')) texts.push(element.getAttribute('aria-label'));
return texts;
"""


LAYOUT_SCRIPT = """
const nav = document.querySelector('[data-test="sidebar"]');
const header = document.querySelector('.app-header');
return {inner: [innerWidth, innerHeight], scrollWidth: document.documentElement.scrollWidth,
        header: header.getBoundingClientRect().height,
        sidebar: nav && {width: nav.getBoundingClientRect().width, direction: getComputedStyle(nav).flexDirection}};
"""


def png_size(data):
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


# The driver's picture waits for the view's next drawn frame, and a page that changed nothing it
# draws (a class, an attribute, a layout that ended where it was) draws none: the picture then
# waits a second or more for one, or, now and then, until its timeout. While a picture is taken the
# page therefore draws each frame anew: its body's outline, transparent, changes width every frame,
# which marks the page for drawing without changing a pixel of it. The outline is put back after.
FRAMES_START_SCRIPT = """
if (!window.__e2eFrames) {
  const body = document.body;
  const frames = window.__e2eFrames = {was: body.style.outline, id: 0, wide: false};
  const draw = () => {
    frames.wide = !frames.wide;
    body.style.outline = `${frames.wide ? 2 : 1}px solid transparent`;
    frames.id = requestAnimationFrame(draw);
  };
  draw();
}
"""

FRAMES_STOP_SCRIPT = """
const frames = window.__e2eFrames;
if (frames) {
  cancelAnimationFrame(frames.id);
  document.body.style.outline = frames.was;
  delete window.__e2eFrames;
}
"""


def screenshot(driver, name, timeout=20, attempts=3):
    import base64
    driver.execute(FRAMES_START_SCRIPT)
    try:
        for attempt in range(attempts):
            try:
                data = base64.b64decode(driver.s("GET", "/screenshot", timeout=timeout))
                break
            except OSError:
                if attempt == attempts - 1:
                    raise
    finally:
        driver.execute(FRAMES_STOP_SCRIPT)
    if RUN["artifacts"]:
        os.makedirs(RUN["artifacts"], exist_ok=True)
        with open(os.path.join(RUN["artifacts"], f"{name}.png"), "wb") as f:
            f.write(data)
    return png_size(data)


def set_window(driver, size):
    # The window refuses to shrink below its minimum: asking for less gives the minimum.
    width, height = size if size else (300, 200)
    driver.s("POST", "/window/rect", {"width": width, "height": height})
    want = list(size) if size else [640, 540]
    poll("the window size", lambda: True if driver.execute("return [innerWidth, innerHeight]") == want else None, 10)
    return want


def page_text(driver):
    return driver.execute("return document.querySelector('main').innerText")


def wait_text(driver, what, want, limit=30):
    return poll(what, lambda: (lambda t: t if all(w in t for w in want) else None)(page_text(driver)), limit)


def onboarding_to_the_dashboard(driver, fixture):
    shown(driver, "#/welcome")
    click(driver, '[data-language="en"]')
    click(driver, '[data-test="welcome-continue"]')
    poll("the installation step", lambda: driver.execute(
        "return document.querySelector('[data-test=\"find-installations\"]')") or None)
    click(driver, '[data-test="find-installations"]')
    wait_text(driver, "discovered installations", [fixture["retail"], fixture["era"]])
    click(driver, f'[data-path="{fixture["retail"]}"] [data-test="use-installation"]')
    wait_text(driver, "the selected installation", ["Selected"])
    poll("the scan's end", lambda: driver.execute(
        "return !document.querySelector('.progress-row') && !document.querySelector('[data-test=\"use-installation\"][disabled]') || null"))
    click(driver, '[data-test="installations-continue"]')
    page = shown(driver, "#/dashboard")
    text = wait_text(driver, "the dashboard's figures", ["Addon groups", "Characters"])
    figures = driver.execute("return [...document.querySelectorAll('[data-test=\"figures\"] strong')]"
                             ".map((e) => e.textContent)")
    stored = invoke(driver, "load_preferences", {})["preferences"]
    return (page["title"] == "Dashboard" and "Retail" in text and figures == [str(2 + len(fixture.get("long", []))), "2", "3"] and
            stored["onboardingCompleted"] and stored["selectedInstallation"] == fixture["retail"]), [figures, text]


PICK_SCRIPT = """
// Picks the entry titled `title` in the open menu of a select.
const [title, done] = arguments;
const find = () => [...document.querySelectorAll('.v-overlay--active .v-list-item')]
  .find((item) => item.textContent.trim() === title);
const started = Date.now();
const attempt = () => {
  const item = find();
  if (item) { item.click(); return done(true); }
  if (Date.now() - started > 10000) return done(null);
  setTimeout(attempt, 20);
};
attempt();
"""


def pick(driver, select_css, title):
    """Chooses `title` in the select `select_css` as a player does: opening it, then clicking."""
    poll(f"{select_css} enabled", lambda: driver.execute(
        "const f = document.querySelector(arguments[0]); return f && !f.matches('.v-field--disabled') || null",
        [f"{select_css} .v-field"]), 20)
    click(driver, f"{select_css} .v-field")
    if not driver.execute_async(PICK_SCRIPT, [title]):
        raise RuntimeError(f"no entry {title!r} in {select_css}")


def select_the_fixture(driver, fixture):
    """Both installations known, the retail one selected, onboarding completed."""
    invoke(driver, "add_installation", {"path": fixture["retail"], "select": True})
    view = invoke(driver, "add_installation", {"path": fixture["era"], "select": False})
    stored = save_preferences(driver, onboardingCompleted=True, theme="dark", language="en")
    reload(driver)  # the page read its preferences before onboarding was completed
    return (view["selectedPath"] == fixture["retail"] and stored["selectedInstallation"] == fixture["retail"]), view


def open_route(driver, route, theme):
    save_preferences(driver, theme=theme)
    driver.s("POST", "/url", {"url": ORIGIN + "/" + route})
    reload(driver)
    return shown(driver, route)


def scan_over(driver):
    poll("the scan's end", lambda: driver.execute(
        "return document.querySelector('[data-test=\"scan-status\"] .progress-row') === null || null"), 30)


def import_view_idle(driver):
    """Waits until the import view's controls are usable: it locks them while it reads the
    installation list (before the scan's banner shows), scans and imports; their colours then
    fade back in."""
    poll("the import view's controls enabled", lambda: driver.execute(
        "const e = document.querySelector('[data-test=\"import-archive\"] input'); return e && !e.disabled || null"), 60)
    wait_still(driver, "the import view's controls to fade back in")


def scroll_to(driver, css):
    """Brings an element to the top of the main area, below the fixed header; None: the page's top.
    Waits for what the scroll sets off to settle."""
    driver.execute("const e = arguments[0] && document.querySelector(arguments[0]);"
                   "if (e) e.scrollIntoView({block: 'start', behavior: 'instant'});"
                   "window.scrollBy({top: e ? -100 : -scrollY, behavior: 'instant'});", [css])
    wait_still(driver, f"the page scrolled to {css or 'its top'} to settle")


def choose(driver, group_css, value):
    """Chooses `value` in the button group `group_css` and waits until the group shows it chosen
    (the view has then drawn what the choice shows)."""
    button = f'{group_css} [data-value="{value}"]'
    click(driver, button)
    poll(f"{button} chosen", lambda: driver.execute(
        "const e = document.querySelector(arguments[0]); return e && e.getAttribute('aria-pressed') === 'true' || null",
        [button]))


# Records what the export, import and workshop banners showed, however briefly: their stage
# texts, their counts and whether a progress bar was drawn.
BANNER_WATCH_SCRIPT = """
window.__e2eBanner = {stages: [], counts: [], bar: false, cancelled: false};
const seen = window.__e2eBanner;
const cancelOn = arguments[0];
const look = () => {
  const rows = '.export-status .progress-row, .import-status .progress-row, .workshop-status .progress-row';
  for (const row of document.querySelectorAll(rows)) {
    const stage = row.querySelector('.progress-stage').textContent.trim();
    if (seen.stages.at(-1) !== stage) seen.stages.push(stage);
    const count = row.querySelector('.progress-count');
    if (count && seen.counts.at(-1) !== count.textContent.trim()) seen.counts.push(count.textContent.trim());
    seen.bar = seen.bar || !!row.querySelector('progress');
    const cancel = row.querySelector('button');
    if (cancelOn && stage !== cancelOn && !seen.cancelled && !cancel.disabled) {
      seen.cancelled = true;
      cancel.click();
    }
  }
};
if (window.__e2eBannerObserver) window.__e2eBannerObserver.disconnect();
window.__e2eBannerObserver = new MutationObserver(look);
window.__e2eBannerObserver.observe(document.body, {subtree: true, childList: true, characterData: true});
"""


def tick_label(driver, container, text):
    """Ticks the check box of the label `text` inside the element `container`."""
    ticked = driver.execute("""
      const [container, text] = arguments;
      const label = [...document.querySelectorAll(`${container} label`)]
        .find((l) => l.textContent.trim().replace(/\\s+/g, ' ') === text);
      if (!label) return false;
      const box = label.querySelector('input');
      if (!box.checked) box.click();
      return box.checked;""", [container, text])
    if not ticked:
        raise RuntimeError(f"no check box {text!r} in {container}")


def switch_theme(driver, theme):
    """Switches to `theme` with the header's button, and waits until the page shows it (the
    button saves the preferences first, and is locked meanwhile)."""
    is_it = "return document.querySelector('.v-application').classList.contains('v-theme--' + arguments[0]) || null"
    if driver.execute(is_it, [theme]) is not True:
        click(driver, '[data-test="theme-button"]')
        poll(f"the {theme} theme", lambda: driver.execute(is_it, [theme]), 10)


def both_themes(driver, name, shots, target=None):
    """Screenshots of what the page shows now, in both themes and at both sizes, scrolled to the
    element `target` (else the one whose data-test is `name`); the theme is switched with the
    header's button, so the view keeps its state."""
    for theme in ["dark", "light"]:
        switch_theme(driver, theme)
        for size in [(1180, 800), None]:
            inner = set_window(driver, size)
            scroll_to(driver, target or f'[data-test="{name}"]')
            layout = driver.execute(LAYOUT_SCRIPT)
            shot = f"{name}-{theme}-{inner[0]}x{inner[1]}"
            shots[shot] = list(screenshot(driver, shot)) == inner and layout["scrollWidth"] <= inner[0]
    set_window(driver, (1180, 800))
    switch_theme(driver, "dark")


def value_of(driver, css):
    return driver.execute("const e = document.querySelector(arguments[0]); return e && e.value", [css])


def call(driver, name, args):
    got = driver.execute_async(INVOKE_SCRIPT, [name, args])
    return got["outcome"], got["value"]


EVENTS_SCRIPT = """
if (!window.__e2eExportEvents) {
  window.__e2eExportEvents = [];
  for (const name of ['operation-progress', 'operation-finished', 'operation-error'])
    window.__varnwick.listen(name, (p) => window.__e2eExportEvents.push([name, p]));
}
return window.__e2eExportEvents.splice(0);
"""


def take_events(driver):
    """The operation events since the last call (the first call starts listening)."""
    return driver.execute(EVENTS_SCRIPT)


def roundtrip_export(driver, root, destination, selection):
    """prepare_export and run_export of the game `root` into `destination`; answers the run's reply."""
    outcome, preview = call(driver, "prepare_export", {"request": {
        "path": root, "destination": destination, "selection": selection,
        "operationId": "e2e-roundtrip-prepare"}})
    if outcome != "resolve":
        raise RuntimeError(f"prepare_export refused: {preview}")
    outcome, result = call(driver, "run_export", {"request": {
        "planId": preview["planId"], "operationId": "e2e-roundtrip-export", "privacyAcknowledged": True,
        "wowRunningAcknowledged": False}})
    if outcome != "resolve":
        raise RuntimeError(f"run_export refused: {result}")
    return result


def backupsview_notice(driver, what, limit=60):
    return poll(what, lambda: driver.execute(
        "const e = document.querySelector('[data-test=\"workshop-notice\"], [data-test=\"workshop-error\"]');"
        "return e && !document.querySelector('.workshop-status .progress-row') && e.textContent.trim()"), limit)


def backupsview_history(driver):
    """The history section's entries, each its id and kind."""
    choose(driver, '[data-test="backups-section"]', "history")
    return poll("the history", lambda: driver.execute(
        "const r = [...document.querySelectorAll('[data-entry]')];"
        "return r.length ? r.map((e) => [e.dataset.entry, e.dataset.kind]) : null"))


COMPAREVIEW_ROWS_SCRIPT = """
// The rows the results show in the current category: name or path, and the status badge's text.
const rows = [...document.querySelectorAll('[data-addon], [data-file]')];
return rows.map((r) => [r.dataset.addon || r.dataset.file, r.querySelector('.status-badge').textContent.trim(),
                        !!r.querySelector('.compare-version')]);
"""


def walk_type(driver, css, text):
    poll(f"{css} enabled", lambda: driver.execute(
        "const e = document.querySelector(arguments[0]); return e && !e.disabled || null", [css]))
    driver.execute("const e = document.querySelector(arguments[0]); e.value = arguments[1];"
                   "e.dispatchEvent(new Event('input'));", [css, text])


def walk_present(driver, css, limit=60):
    poll(css, lambda: driver.execute("return document.querySelector(arguments[0]) && true || null", [css]), limit)


# The words of names and paths (NameText, PathText) within `arguments[0]` that are drawn over more
# than one line: a name cut in the middle of a word. Each part between two break points is a text
# node of its own; a part may still wrap at its blanks ("Der Abyssische Rat/").
BROKEN_PARTS_SCRIPT = """
const within = document.querySelector(arguments[0]);
if (!within) return ['nothing matches ' + arguments[0]];
const broken = [];
for (const holder of within.querySelectorAll('.name-text, .path-text')) {
  if (holder.getClientRects().length === 0) continue;
  for (const node of holder.childNodes) {
    if (node.nodeType !== Node.TEXT_NODE) continue;
    for (const word of node.textContent.matchAll(/\\S+/g)) {
      const range = document.createRange();
      range.setStart(node, word.index);
      range.setEnd(node, word.index + word[0].length);
      const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
      if (tops.size > 1) broken.push(word[0]);
    }
  }
}
return broken;
"""

# Whether the element `arguments[0]` lies whole inside the window, below the fixed header.
IN_SIGHT_SCRIPT = """
const e = document.querySelector(arguments[0]);
if (!e) return null;
const r = e.getBoundingClientRect();
const header = document.querySelector('.app-header').getBoundingClientRect().bottom;
return r.width > 0 && r.top >= header - 1 && r.bottom <= innerHeight + 1 && r.left >= -1 && r.right <= innerWidth + 1;
"""
