# The views on their fixture (views_fixture): from a fresh data directory through onboarding,
# then each view, with screenshots in both themes at the first and the smallest window size.

import os

from harness.fixtures import LONG_NAME_ADDONS, long_name_addons, views_fixture as games_fixture
from harness.page import (BROKEN_PARTS_SCRIPT, IN_SIGHT_SCRIPT, LAYOUT_SCRIPT, SHOWN_SCRIPT, VISIBLE_TEXTS_SCRIPT,
    call, catalogue, click, invoke, onboarding_to_the_dashboard, pick, reload, save_preferences, screenshot, set_window,
    shown, wait_still, wait_text)
from harness.program import RUN
from harness.webdriver import ELEMENT, ORIGIN, poll


def views_fixture(home):
    """The two games; the retail one also holds addons of long names."""
    env, fixture = games_fixture(home)
    return env, dict(fixture, long=long_name_addons(fixture["retail"]))


def addons_view_shows_the_fixture(driver, fixture):
    click(driver, '[data-section="addons"]')
    shown(driver, "#/addons")
    wait_text(driver, "the addon list", ["Atlas Maps", "Quartz Cast Bars"])
    rows = driver.execute("return ['Atlas', 'Atlas_Options', 'Quartz'].map((id) =>"
                          " document.querySelector(`[data-addon=\"${id}\"]`)?.innerText.replace(/\\s+/g, ' '))")
    click(driver, '[data-addon="Atlas"] .addon-title')
    detail = wait_text(driver, "the detail", ["AtlasDB", "Atlas_Options", "declared dependency"])
    want = [["Atlas Maps", "Mira", "Group: Atlas", "3.2.1"], ["Atlas Options", "Group: Atlas", "3.2.1"],
            ["Quartz Cast Bars", "Nyx", "2.0"]]
    ok = len(rows) == 3 and all(r and all(w in r for w in ws) for r, ws in zip(rows, want))
    ok &= "WTF/Account/ALICE/SavedVariables/Atlas.lua" in detail and "AtlasDB" in detail
    return ok, [rows, detail[-600:]]


def settings_change_language_theme_and_log(driver, fixture):
    click(driver, '[data-section="settings"]')
    shown(driver, "#/settings")
    click(driver, '[data-theme="light"]')
    light = poll("the light theme", lambda: (lambda v: v if v and v["theme"] == "light" else None)(
        driver.execute(SHOWN_SCRIPT)), 10)
    stored = invoke(driver, "load_preferences", {})["preferences"]["theme"]
    pick(driver, '[data-test="log-level"]', "Detailed")
    level = poll("the detailed level", lambda: (lambda v: v if v["level"] == "detailed" else None)(
        invoke(driver, "read_technical_log", {})), 10)["level"]
    click(driver, '[data-test="technical-log"] details summary')
    click(driver, '[data-test="log-consent"]')
    click(driver, '[data-test="log-clear"]')
    wait_text(driver, "the cleared log", [catalogue("en")["logs.cleared"]], 10)
    cleared = driver.execute("return document.querySelectorAll('[data-test=\"log-row\"]').length")
    click(driver, '[data-section="dashboard"]')
    shown(driver, "#/dashboard")
    click(driver, '[data-test="scan-refresh"]')
    poll("the scan's end", lambda: driver.execute(
        "return !document.querySelector('[data-test=\"scan-status\"] .progress-row') || null"), 30)
    click(driver, '[data-section="settings"]')
    shown(driver, "#/settings")
    rows = poll("log entries", lambda: driver.execute(
        "const rows = [...document.querySelectorAll('[data-test=\"log-row\"]')];"
        "return rows.length ? rows.map((r) => [...r.cells].map((c) => c.textContent.trim())) : null"), 20)
    pick(driver, '[data-test="language-select"]', "Français")
    page = poll("the French page", lambda: (lambda v: v if v and v["title"] == "Paramètres" else None)(
        driver.execute(SHOWN_SCRIPT)), 10)
    texts = driver.execute(VISIBLE_TEXTS_SCRIPT)
    english_only = set(catalogue("en").values()) - set(catalogue("fr").values())
    leftovers = sorted(t for t in texts if t in english_only)
    french = invoke(driver, "load_preferences", {})["preferences"]["language"]
    save_preferences(driver, language="en", theme="dark")
    reload(driver)
    scan_row = [catalogue("en")["logs.operation_scan"], catalogue("en")["logs.outcome_succeeded"]]
    return (light["theme"] == "light" and stored == "light" and level == "detailed" and cleared == 0 and
            any(row[1:3] == scan_row for row in rows) and page["lang"] == "fr" and french == "fr" and not leftovers), \
        [stored, level, cleared, rows, page, leftovers]


SCAN_AND_CANCEL_SCRIPT = """
// Chooses an installation, reads the scan banner as the progress reports arrive, cancels the
// scan from the banner after a few of them and waits for the scan to end. Between two reports
// the page has drawn the earlier one, so the banner already counts files when it is pressed.
const [path, done] = arguments;
const seen = {counts: [], reports: 0};
const started = Date.now();
let clicked = started;
const status = () => document.querySelector('[data-test="scan-status"]');
let pressed = false;
const stop = window.__varnwick.listen('operation-progress', () => {
  const row = status().querySelector('.progress-row');
  if (!row || pressed) return;
  seen.reports += 1;
  seen.counts.push(row.querySelector('.progress-count').textContent.trim());
  if (seen.reports < 4) return;
  pressed = true;
  seen.stage = row.querySelector('.progress-stage').textContent.trim();
  seen.bar = !!row.querySelector('progress');
  row.querySelector('button').click();
});
const ended = () => {
  if (pressed && !status().querySelector('.progress-row')) {
    stop();
    seen.after = status().innerText.trim();
    return done(seen);
  }
  if (Date.now() - clicked > 25000) { stop(); return done(['the scan did not end', seen]); }
  setTimeout(ended, 20);
};
// The button stays disabled while a list call or an earlier scan runs (a slow build may still be
// reading the list the settings view asked for at mount); a click on it then does nothing.
const choose = () => {
  const button = document.querySelector(`[data-path="${path}"] [data-test="use-installation"]`);
  if (button && !button.disabled) {
    button.click();
    clicked = Date.now();
    return ended();
  }
  if (Date.now() - started > 25000) { stop(); return done(['the installation could not be chosen', seen]); }
  setTimeout(choose, 20);
};
choose();
"""


def scan_shows_progress_and_cancels(driver, fixture):
    click(driver, '[data-section="settings"]')
    shown(driver, "#/settings")
    seen = driver.execute_async(SCAN_AND_CANCEL_SCRIPT, [fixture["era"]])
    listed = invoke(driver, "list_installations", {"discover": False})
    click(driver, '[data-section="dashboard"]')
    shown(driver, "#/dashboard")
    figures = driver.execute("return document.querySelectorAll('[data-test=\"figures\"]').length")
    english = catalogue("en")
    ok = (isinstance(seen, dict) and seen["stage"] == english["scan.enumerating"] and seen["bar"] and
          seen["counts"][-1] != "0 " + english["scan.files"] and
          seen["after"] == english["scan.cancelled"] and listed["selectedPath"] == fixture["era"] and
          figures == 0)
    # The retail game again, scanned to the end, for the cases after this one.
    click(driver, '[data-section="settings"]')
    shown(driver, "#/settings")
    click(driver, f'[data-path="{fixture["retail"]}"] [data-test="use-installation"]')
    click(driver, '[data-section="dashboard"]')
    wait_text(driver, "the retail game's figures", ["Addon groups"])
    return ok, [seen, listed["selectedPath"], figures]


def change_data_directory_from_settings(driver, fixture):
    driver.s("POST", "/url", {"url": ORIGIN + "/#/settings"})
    reload(driver)
    shown(driver, "#/settings")
    target = os.path.join(RUN["home"], "moved data")
    found = driver.s("POST", "/element", {"using": "css selector", "value": '[data-test="data-path"] input'})
    driver.s("POST", f"/element/{found[ELEMENT]}/value", {"text": target})
    click(driver, '[data-test="change-data"]')
    shown_dir = poll("the new folder", lambda: (lambda t: t if t == target else None)(driver.execute(
        "const e = document.querySelector('[data-test=\"data-directory\"]'); return e && e.textContent")), 20)
    stored = invoke(driver, "load_preferences", {})
    return shown_dir == target and stored["dataDirectory"] == target and \
        os.path.exists(os.path.join(target, "preferences.json")), stored["dataDirectory"]


def open_welcome_installations(driver):
    click(driver, '[data-language="en"]')
    click(driver, '[data-test="welcome-continue"]')
    wait_text(driver, "the installation step", [catalogue("en")["installations.setup"]])


def open_atlas_detail(driver):
    wait_text(driver, "the addons", ["Atlas Maps"])
    click(driver, '[data-addon="Atlas"] .addon-title')
    wait_text(driver, "the detail", ["AtlasDB"])


# Each view as a player meets it: the route, whether onboarding is over, what is opened first.
VIEW_SHOTS = [("welcome", "#/welcome", False, None),
              ("welcome-installations", "#/welcome", False, open_welcome_installations),
              ("dashboard", "#/dashboard", True, None),
              ("addons", "#/addons", True, open_atlas_detail),
              ("settings", "#/settings", True, None)]


def screenshots_of_the_views(driver, fixture):
    shots = {}
    try:
        for name, route, onboarded, prepare in VIEW_SHOTS:
            for theme in ["dark", "light"]:
                for size in [(1180, 800), None]:
                    # A view that was stepped through is loaded again for its second picture.
                    if size or name == "welcome-installations":
                        save_preferences(driver, onboardingCompleted=onboarded, theme=theme, language="en")
                        driver.s("POST", "/url", {"url": ORIGIN + "/" + route})
                        reload(driver)
                    inner = set_window(driver, size)
                    page = shown(driver, route)
                    if prepare and (size or name == "welcome-installations"):
                        prepare(driver)
                    driver.execute("window.scrollTo({top: 0, behavior: 'instant'})")
                    wait_still(driver)
                    layout = driver.execute(LAYOUT_SCRIPT)
                    shot_name = f"views-{name}-{theme}-{inner[0]}x{inner[1]}"
                    shot = list(screenshot(driver, shot_name))
                    shots[shot_name] = dict(ok=shot == inner and layout["scrollWidth"] <= inner[0] and
                                            page["theme"] == theme, shot=shot, layout=layout)
                    # What lies below the first screen, for whoever looks at the pictures.
                    if driver.execute("return document.documentElement.scrollHeight > innerHeight"):
                        driver.execute("window.scrollTo({top: document.documentElement.scrollHeight,"
                                       " behavior: 'instant'})")
                        wait_still(driver)
                        screenshot(driver, shot_name + "-end")
    finally:
        save_preferences(driver, onboardingCompleted=True, theme="dark", language="en")
        set_window(driver, (1180, 800))
    return all(s["ok"] for s in shots.values()) and len(shots) == 4 * len(VIEW_SHOTS), shots


def open_in_german(driver, route, theme, size):
    """The view of `route` in German, in the theme and the window size (None: the smallest)."""
    save_preferences(driver, onboardingCompleted=True, theme=theme, language="de")
    driver.s("POST", "/url", {"url": ORIGIN + "/" + route})
    reload(driver)
    inner = set_window(driver, size)
    shown(driver, route)
    return inner


# How the addon list and an open detail lie in the window: the detail's close button and heading,
# the list's size column, the list's own scroll box and whether the list is drawn at all.
LONG_DETAIL_SCRIPT = """
const box = (css) => { const e = document.querySelector(css); return e && e.getClientRects().length ? e.getBoundingClientRect() : null; };
const list = document.querySelector('[data-test="addon-table"]');
const sizes = [...document.querySelectorAll('[data-test="addon-table"] td.size-cell')].map((c) => c.getBoundingClientRect());
const listBox = list.getBoundingClientRect();
return {
  close: box('[data-test="addon-close"]'), width: innerWidth,
  // The heading's lines that run under the close button.
  under: (() => {
    const h = document.querySelector('[data-test="addon-detail"] h2');
    const c = box('[data-test="addon-close"]');
    if (!h || !c) return [];
    const range = document.createRange();
    range.selectNodeContents(h);
    return [...range.getClientRects()].filter((r) => r.width > 0 && r.left < c.right && r.right > c.left &&
      r.top < c.bottom && r.bottom > c.top).map((r) => [r.left, r.right]);
  })(),
  listDrawn: list.getClientRects().length > 0,
  sizesInside: sizes.every((r) => r.right <= listBox.right + 1),
  listScrollsSideways: list.scrollWidth > list.clientWidth + 1, sidewaysCue: list.offsetHeight - list.clientHeight >= 4,
  listScrollsItself: list.getClientRects().length > 0 && getComputedStyle(list).maxHeight !== 'none' &&
    list.scrollHeight > list.clientHeight + 1,
};
"""


def long_names_in_the_addons_view(driver, fixture):
    """German, both themes, both sizes: the list keeps its size column (or shows that it scrolls)
    and, at the smallest size, is part of the page, not a box of a few rows; the detail of the
    addon with a 40-letter name takes the list's place, its heading wrapped and its close button
    in the window; no name is cut in the middle of a word; closing the detail gives the list back."""
    title = LONG_NAME_ADDONS[0][1]
    folder = LONG_NAME_ADDONS[0][0]
    invoke(driver, "add_installation", {"path": fixture["retail"], "select": True})
    seen, faults = {}, []
    try:
        for theme in ["dark", "light"]:
            for size in [(1180, 800), None]:
                inner = open_in_german(driver, "#/addons", theme, size)
                wait_text(driver, "the long names", [title])
                where = f"{theme} {inner[0]}x{inner[1]}"
                broken = driver.execute(BROKEN_PARTS_SCRIPT, ['[data-test="addon-table"]'])
                list_only = driver.execute(LONG_DETAIL_SCRIPT)
                screenshot(driver, f"views-addons-long-{theme}-{inner[0]}x{inner[1]}")
                click(driver, f'[data-addon="{folder}"] .addon-title')
                poll("the detail", lambda: driver.execute(
                    "return document.querySelector('[data-test=\"addon-detail\"] h2') && true || null"))
                wait_still(driver, "the detail in place")
                got = driver.execute(LONG_DETAIL_SCRIPT)
                broken += driver.execute(BROKEN_PARTS_SCRIPT, ['main'])
                close_in_sight = driver.execute(IN_SIGHT_SCRIPT, ['[data-test="addon-close"]'])
                screenshot(driver, f"views-addons-long-detail-{theme}-{inner[0]}x{inner[1]}")
                if not close_in_sight:
                    faults.append([where, "the close button is not in the window", got["close"]])
                if got["under"]:
                    faults.append([where, "the heading runs under the close button", got["under"], got["close"]])
                if not (list_only["sizesInside"] or list_only["sidewaysCue"]):
                    faults.append([where, "the size column is out of sight without a cue", list_only])
                if got["listDrawn"]:
                    faults.append([where, "the list stays beside the detail", got])
                if inner[0] < 1000 and list_only["listScrollsItself"]:
                    faults.append([where, "the list is a box of its own", list_only])
                if broken:
                    faults.append([where, "names cut inside a word", broken])
                click(driver, '[data-test="addon-close"]')
                poll("the detail closed", lambda: driver.execute(
                    "return !document.querySelector('[data-test=\"addon-detail\"]') || null"))
                back = driver.execute(LONG_DETAIL_SCRIPT)
                if not back["listDrawn"]:
                    faults.append([where, "the list does not come back", back])
                seen[where] = got
    finally:
        save_preferences(driver, onboardingCompleted=True, theme="dark", language="en")
        set_window(driver, (1180, 800))
    return not faults and len(seen) == 4, dict(faults=faults, seen=seen)


# How the technical log's table lies in its box: its width and the box's, and the cells whose
# text runs past them.
LOG_FIT_SCRIPT = """
const box = document.querySelector('.log-table');
const table = box.querySelector('table');
return {table: table.offsetWidth, box: box.clientWidth,
        // A heading row kept for assistive technology only is clipped away: it is not drawn.
        cut: [...box.querySelectorAll('td, th')].filter((c) => c.getClientRects().length &&
          !(c.closest('thead') && getComputedStyle(c.closest('thead')).clipPath !== 'none') && c.scrollWidth > c.clientWidth + 1)
          .map((c) => c.textContent.trim())};
"""


def technical_log_in_german(driver, fixture):
    """The detailed log in German at both sizes and in both themes, with failures that carry codes:
    the table fits its box, no cell is cut and no code is broken inside a word."""
    invoke(driver, "set_technical_log_level", {"level": "detailed"})
    for i in range(3):  # failures, which the log keeps with their codes
        call(driver, "compare_installations", {"request": {"source": "/nirgends/x.varnwick",
             "destination": fixture["retail"], "archive": True, "operationId": f"e2e-log-{i}"}})
    faults, seen = [], {}
    try:
        for theme in ["dark", "light"]:
            for size in [(1180, 800), None]:
                inner = open_in_german(driver, "#/settings", theme, size)
                poll("the log's rows", lambda: driver.execute(
                    "return document.querySelectorAll('[data-test=\"log-row\"] code').length >= 3 || null"), 20)
                driver.execute("document.querySelector('[data-test=\"technical-log\"] .log-table')"
                               ".scrollIntoView({block: 'center', behavior: 'instant'})")
                wait_still(driver, "the log scrolled into sight")
                where = f"{theme} {inner[0]}x{inner[1]}"
                fit = driver.execute(LOG_FIT_SCRIPT)
                broken = driver.execute(BROKEN_PARTS_SCRIPT, ['[data-test="technical-log"]'])
                screenshot(driver, f"views-log-de-{theme}-{inner[0]}x{inner[1]}")
                if fit["table"] > fit["box"] + 1 or fit["cut"] or broken:
                    faults.append([where, fit, broken])
                seen[where] = fit
    finally:
        save_preferences(driver, onboardingCompleted=True, theme="dark", language="en")
        set_window(driver, (1180, 800))
    return not faults and len(seen) == 4, dict(faults=faults, seen=seen)


VIEWS_CASES = [
    dict(name="onboarding from a fresh data directory finds the prefix's games and ends on the dashboard",
         fixture=True, check=onboarding_to_the_dashboard),
    dict(name="the addons view shows the fixture's titles, versions, groups and settings files",
         fixture=True, check=addons_view_shows_the_fixture),
    dict(name="settings change the theme, the log level and the language; the detailed log shows a scan",
         fixture=True, check=settings_change_language_theme_and_log),
    dict(name="a scan shows its count and bar in the banner and is cancelled from it",
         fixture=True, check=scan_shows_progress_and_cancels),
    dict(name="screenshots of each view at 1180 x 800 and at the smallest size, in both themes",
         fixture=True, check=screenshots_of_the_views),
    dict(name="addon names of 40 letters: the detail's heading wraps and the list keeps its columns, at both sizes",
         fixture=True, check=long_names_in_the_addons_view),
    dict(name="the technical log in German fits its box at both sizes, its codes whole", fixture=True,
         check=technical_log_in_german),
    dict(name="settings move the data directory", fixture=True, check=change_data_directory_from_settings),
]
