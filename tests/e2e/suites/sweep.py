# Every view in each of its main states, in the four languages at the smallest window size and in
# one at the first size, both themes, searched for text that does not fit: a text-bearing element whose
# content runs past its box (where it does not scroll on purpose), a text field or select
# narrower than its label or than 12 characters, a table wider than its box without a visible
# scroll bar, and text outside the window sideways. One program start per pass (SWEEP_PASSES);
# each state is reached through the view's own controls and photographed in both themes.

import os
import shutil
import traceback

from harness.fixtures import quiet_proc, views_fixture, write
from harness.page import (backupsview_notice, catalogue, choose, click, import_view_idle, invoke, pick, reload,
    roundtrip_export, save_preferences, scan_over, screenshot, scroll_to, set_window, shown, tick_label, wait_still,
    walk_present, walk_type)
from harness.program import RUN
from harness.webdriver import poll


SWEEP_LANGUAGES = ["en", "de", "fr", "es"]
SWEEP = {}
# Pictures of one pass: five of the welcome view, and each other state in both themes.
SWEEP_PICTURES = 5 + 2 * 18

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


def sweep_fixture(home):
    """The views suite's two games without the large media addon, one addon whose title carries
    colour codes, a folder for the archive and no game client running."""
    env, fixture = views_fixture(home)
    shutil.rmtree(os.path.join(fixture["era"], "Interface/AddOns/Soundboard"))
    details = os.path.join(fixture["retail"], "Interface/AddOns/Details")
    write(os.path.join(details, "Details.toc"), SWEEP_TOC)
    write(os.path.join(details, "Details.lua"), "-- bars\n" * 300)
    # Enough addons for the list to scroll, some with long names and versions.
    for i in range(14):
        name = f"Broker_{i:02}_CurrencyTrackerExtended" if i % 3 == 0 else f"Minimap{i:02}"
        write(os.path.join(fixture["retail"], f"Interface/AddOns/{name}/{name}.toc"),
              f"## Interface: 110002\n## Title: {name}\n## Version: v{i}.0.{i * 7}-release-2024\n")
        write(os.path.join(fixture["retail"], f"Interface/AddOns/{name}/{name}.lua"), "x" * (i * 611))
    out = os.path.join(home, "exports")
    os.makedirs(out)
    SWEEP.update(fixture, out=out)
    return dict(env, VARNWICK_AUTOMATION_PROC_ROOT=quiet_proc(home)), dict(fixture, out=out)


# What does not fit, as a list of findings {element, what, text}. An element counts when it is
# drawn, holds text (its own, or a field's value or label) and is not inside a scroll box that
# shows its scroll bar.
SWEEP_CHECK_SCRIPT = r"""
const found = [];
const seen = new Set();
const describe = (e) => {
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
// Drawn: not hidden, not in a closed part, not clipped away as text kept for assistive
// technology only.
const clippedAway = [...document.querySelectorAll('body *')].filter((e) => getComputedStyle(e).clipPath !== 'none');
const drawn = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden' &&
  !e.closest('[aria-hidden="true"], .v-overlay, .skip-link') && !clippedAway.some((c) => c.contains(e));
const ownText = (e) => [...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
const scrolls = (style) => ['auto', 'scroll'].includes(style.overflowX);
// A scroll box shows that it scrolls when its bar takes room or is drawn over the content.
const scrollCue = (box) => {
  const style = getComputedStyle(box);
  const borders = parseFloat(style.borderTopWidth) + parseFloat(style.borderBottomWidth);
  return box.offsetHeight - box.clientHeight - borders >= 4;
};
// The width from a box's left edge to the inner edge of the cell or clipping box it sits in.
const room = (e) => {
  let box = e.parentElement;
  while (box && box !== document.body && getComputedStyle(box).overflowX === 'visible' && !box.matches('td, th')) {
    box = box.parentElement;
  }
  const edge = box.getBoundingClientRect().right - parseFloat(getComputedStyle(box).borderRightWidth) -
    (box.offsetWidth - box.clientWidth - parseFloat(getComputedStyle(box).borderLeftWidth) -
     parseFloat(getComputedStyle(box).borderRightWidth));
  return edge - e.getBoundingClientRect().left;
};
const width = innerWidth;
const canvas = document.createElement('canvas').getContext('2d');
const textWidth = (text, style) => { canvas.font = style.font; return canvas.measureText(text).width; };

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
// Fields: the typing area holds 12 characters and the label whole.
for (const field of document.querySelectorAll('.v-field')) {
  if (!drawn(field)) continue;
  const input = field.querySelector('.v-field__input');
  const label = field.querySelector('.v-field-label:not(.v-field-label--floating)') || field.querySelector('.v-field-label');
  const room = input ? input.clientWidth - parseFloat(getComputedStyle(input).paddingLeft) -
    parseFloat(getComputedStyle(input).paddingRight) : field.clientWidth;
  const least = textWidth('0'.repeat(12), getComputedStyle(input || field));
  const labelWidth = label && label.textContent.trim() ? textWidth(label.textContent.trim(), getComputedStyle(label)) : 0;
  if (room + 1 < least || room + 1 < labelWidth) {
    report(field, `field ${Math.round(room)}px for label ${Math.round(labelWidth)}px, 12 characters ${Math.round(least)}px`,
           label ? label.textContent : '');
  }
}
return found;
"""


def sweep_check(driver, where, theme, problems, shots):
    """Checks what the page shows now and takes its picture; the findings go to `problems`."""
    wait_still(driver, f"{where} to settle")
    for finding in driver.execute(SWEEP_CHECK_SCRIPT):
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


def sweep_both(driver, where, problems, shots, target=None):
    """The state in both themes (the header's button keeps the view's state), scrolled to `target`
    (None: the page's top; "keep": where the view left it) for the pictures."""
    for _ in range(2):
        if target != "keep":
            scroll_to(driver, target)
        sweep_check(driver, where, sweep_theme(driver), problems, shots)
        before = sweep_theme(driver)
        click(driver, '[data-test="theme-button"]')
        poll("the other theme", lambda: sweep_theme(driver) != before or None, 10)


def sweep_welcome(driver, where, problems, shots):
    """The welcome view's language step with a data folder that cannot be used (its section
    shows, a path typed in it; no preferences can be read then, so the window keeps its default
    theme), then the language and installation steps in both themes."""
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
        for theme in ["dark", "light"]:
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
    save_preferences(driver, onboardingCompleted=True, theme="dark", language=SWEEP["language"])
    reload(driver)
    walk_present(driver, '[data-test="sidebar"]')


def sweep_go(driver, section):
    click(driver, f'[data-section="{section}"]')
    shown(driver, f"#/{section}")
    scan_over(driver)


def sweep_dashboard(driver, where, problems, shots):
    sweep_go(driver, "dashboard")
    driver.execute("document.querySelectorAll('main details').forEach((d) => { d.open = true; })")
    sweep_both(driver, f"{where} dashboard", problems, shots)


def sweep_addons(driver, where, problems, shots):
    sweep_go(driver, "addons")
    walk_present(driver, '[data-addon="Atlas"]')
    click(driver, '[data-addon="Details"] .addon-title')
    walk_present(driver, '[data-test="addon-detail"]')
    sweep_both(driver, f"{where} addons/detail", problems, shots, '[data-test="addon-detail"]')
    # The TOC files' fields, at the detail's end.
    driver.execute("const d = document.querySelector('[data-test=\"addon-detail\"]');"
                   "d.querySelectorAll('details').forEach((e) => { e.open = true; });"
                   "d.scrollTop = d.scrollHeight;")
    sweep_both(driver, f"{where} addons/tocs", problems, shots, '.toc-fields')


def sweep_export(driver, where, problems, shots):
    sweep_go(driver, "export")
    sweep_both(driver, f"{where} export/full", problems, shots)
    click(driver, '[data-mode="selective"]')
    walk_present(driver, '[data-test="export-selection"]')
    driver.execute("document.querySelectorAll('.selection-list').forEach((d) => { d.open = true; })")
    sweep_both(driver, f"{where} export/selective", problems, shots, '[data-test="export-selection"]')
    tick_label(driver, '[data-test="export-profiles"]', "ALICE / Silvermoon / Hero")
    walk_type(driver, '[data-test="export-destination-path"] input', os.path.join(SWEEP["out"], "review.varnwick"))
    click(driver, '[data-test="export-review"]')
    walk_present(driver, '.export-preview')
    sweep_both(driver, f"{where} export/review", problems, shots, '.export-preview')


def sweep_import(driver, where, problems, shots):
    sweep_go(driver, "import")
    import_view_idle(driver)
    sweep_both(driver, f"{where} import/source", problems, shots)
    walk_type(driver, '[data-test="import-archive"] input', SWEEP["archive"])
    pick(driver, '[data-test="import-destination"]', f"{catalogue(SWEEP['language'])['variant.classic_era']} — {SWEEP['era']}")
    import_view_idle(driver)
    click(driver, '[data-test="import-analyze"]')
    walk_present(driver, '[data-test="import-comparison"] [data-test="row-decision"]')
    driver.execute("document.querySelector('[data-test=\"import-mappings\"]').open = true")
    sweep_both(driver, f"{where} import/compared", problems, shots, '[data-test="import-comparison"]')
    pick(driver, '[data-test="import-mode"]', catalogue(SWEEP["language"])["import.mode_selective"])
    walk_present(driver, '[data-test="row-select"]')
    driver.execute("document.querySelector('[data-test=\"row-select\"]').click()")
    sweep_both(driver, f"{where} import/selective", problems, shots, '.import-table')
    click(driver, '[data-test="import-review"]')
    walk_present(driver, '[data-test="import-confirm"]')
    sweep_both(driver, f"{where} import/review", problems, shots, '[data-test="import-confirm"]')


def sweep_compare(driver, where, problems, shots):
    sweep_go(driver, "compare")
    sweep_both(driver, f"{where} compare/form", problems, shots)
    click(driver, '[data-test="compare-run"]')
    walk_present(driver, '[data-test="compare-results"]')
    for category in ["addons", "files"]:
        choose(driver, '[data-test="compare-category"]', category)
        sweep_both(driver, f"{where} compare/{category}", problems, shots, '[data-test="compare-results"]')


def sweep_backups(driver, where, problems, shots):
    sweep_go(driver, "backups")
    walk_present(driver, f'[data-backup="{SWEEP["backup"]}"]')
    sweep_both(driver, f"{where} backups/list", problems, shots, '[data-test="backups-list"]')
    click(driver, f'[data-backup="{SWEEP["backup"]}"] [data-test="backup-details"]')
    walk_present(driver, '[data-test="backup-files"] li')
    driver.execute("document.querySelector('[data-test=\"backup-delete\"]').open = true")
    click(driver, '[data-test="backup-verify"]')
    backupsview_notice(driver, "the verification")
    # Where the view leaves the page: the notice must be in sight.
    sweep_both(driver, f"{where} backups/verified", problems, shots, "keep")
    click(driver, '[data-test="backup-prepare"]')
    walk_present(driver, '[data-test="backup-plan-files"] li')
    sweep_both(driver, f"{where} backups/review", problems, shots, '[data-test="backup-review"]')
    choose(driver, '[data-test="backups-section"]', "history")
    walk_present(driver, '[data-entry]')
    sweep_both(driver, f"{where} backups/history", problems, shots, '[data-test="backups-list"]')


def sweep_settings(driver, where, problems, shots):
    """Settings opened from the page before scrolled to its end: it opens at its top."""
    driver.execute("window.scrollTo({top: document.documentElement.scrollHeight, behavior: 'instant'})")
    sweep_go(driver, "settings")
    opened = driver.execute("return scrollY")
    if opened > 0:
        problems.append(f"{where} settings: opens scrolled down by {opened}px")
        screenshot(driver, f"sweep-{where.replace(' ', '-')}-settings-opened")
    sweep_both(driver, f"{where} settings", problems, shots)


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


def sweep_pass(language, size):
    def check(driver, fixture):
        if SWEEP.get("started"):  # a program of its own for each language and size
            try:
                driver.s("DELETE", "", timeout=20)
            except Exception:
                pass  # its window may be gone already; the next session starts another program
            driver.session = None
            RUN["program"].open_session()
        SWEEP["started"] = True
        SWEEP["language"] = language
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
        return not problems and not failed and len(shots) == SWEEP_PICTURES, dict(problems=len(problems), shots=len(shots),
                                                                        bad_shots=failed)
    return check


# The first pass makes the archive and the backup that the views show. Text runs out of its box
# at the smallest size first, so every language is swept there; the first size once, in the
# language whose words are longest.
SWEEP_PASSES = [((640, 540), language) for language in SWEEP_LANGUAGES] + [((1180, 800), "de")]
SWEEP_CASES = [
    dict(name=f"every view fits in {language} at {size[0]} x {size[1]}, both themes", fixture=True,
         check=sweep_pass(language, size))
    for size, language in SWEEP_PASSES]
