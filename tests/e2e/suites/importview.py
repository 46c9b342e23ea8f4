# The import view in the real window, driven through its controls as a player does, on the
# round-trip suite's two games (suites/roundtrip.py builds them): an archive chosen in the open
# dialog, a character mapped and files decided row by row, the import reviewed and run; an
# import cancelled from the banner; the banner of an import the program did not live through,
# and its recovery from the view. Screenshots of each state in both themes and at both sizes.

import json
import os

from harness.fixtures import (ROUNDTRIP_ALT, ROUNDTRIP_HERO, ROUNDTRIP_KILLED_AFTER, quiet_proc,
    roundtrip_archive_contents, roundtrip_expected_writes, roundtrip_files, roundtrip_heavy_addon,
    roundtrip_trees, tree_snapshot)
from harness.page import (BANNER_WATCH_SCRIPT, both_themes, call, catalogue, click, import_view_idle, invoke,
    open_route, pick, roundtrip_export, scan_over, screenshot, select_the_fixture, shown, value_of, wait_still,
    wait_text)
from harness.program import RUN, kill_at_progress
from harness.webdriver import poll
from harness.xdisplay import XDisplay


IMPORTVIEW = {}


def importview_fixture(home):
    """The two games; the archive of the view's import is exported by the first case into a folder
    of its own (the open dialog picks the folder's first archive), the others into another."""
    prefix, trees = roundtrip_trees(home)
    picked, other = os.path.join(home, "exports"), os.path.join(home, "other exports")
    os.makedirs(picked)
    os.makedirs(other)
    IMPORTVIEW.update(trees, picked=picked, other=other)
    env = {"WINEPREFIX": prefix, "VARNWICK_AUTOMATION_PROC_ROOT": quiet_proc(home)}
    return env, dict(retail=trees["retail"], era=trees["era"])


def importview_title(root):
    """The destination select's entry of an installation."""
    variant = "Retail" if root == IMPORTVIEW["retail"] else "Classic Era"
    return f"{variant} \u2014 {root}"


def importview_set_up(driver):
    """Both games known with the retail one selected, onboarding done; the archives exported."""
    view = select_the_fixture(driver, IMPORTVIEW)[1]
    IMPORTVIEW["archive"] = roundtrip_export(driver, IMPORTVIEW["retail"],
                                             os.path.join(IMPORTVIEW["picked"], "retail.varnwick"),
                                             {"mode": "full"})["archive"]["path"]
    # Many small files: an import of them lasts long enough to be cancelled or cut short.
    IMPORTVIEW["older"] = roundtrip_heavy_addon(IMPORTVIEW["retail"], IMPORTVIEW["era"])
    IMPORTVIEW["heavy"] = roundtrip_export(driver, IMPORTVIEW["retail"],
                                           os.path.join(IMPORTVIEW["other"], "heavy.varnwick"),
                                           {"mode": "selective", "addonIds": ["Heavy"]})["archive"]["path"]
    return view["selectedPath"] == IMPORTVIEW["retail"] and len(view["installations"]) == 2, view


IMPORTVIEW_BROWSE_SCRIPT = """
return [...document.querySelectorAll('[data-test="import-source"] .browse-path button')].map((b) => b.disabled);
"""


def importview_source_step(driver):
    """The source step: once the destination's scan is over, both browse buttons can be pressed
    (they are locked only while the view is busy); screenshots in both themes and both sizes."""
    open_route(driver, "#/import", "dark")
    scan_over(driver)
    import_view_idle(driver)
    settled = driver.execute(IMPORTVIEW_BROWSE_SCRIPT)
    shots = {}
    both_themes(driver, "import-source", shots)
    return settled == [False, False] and all(shots.values()) and len(shots) == 4, \
        dict(settled=settled, shots=shots)


def importview_type(driver, css, text):
    """Types `text` into the text field `css` (its whole content)."""
    driver.execute("const e = document.querySelector(arguments[0] + ' input');"
                   "e.value = arguments[1]; e.dispatchEvent(new Event('input'));", [css, text])


# The blocks of the view (its heading, steps and sections) that the fixed header's lower edge
# cuts: each is shown whole or scrolled away, never half under the header.
IMPORTVIEW_CUT_SCRIPT = """
const edge = document.querySelector('.app-header').getBoundingClientRect().bottom;
return [...document.querySelector('.import-view').children].filter((b) => {
  const r = b.getBoundingClientRect();
  return r.top < edge - 1 && r.bottom > edge + 1;
}).map((b) => b.className || b.tagName);
"""


def importview_import_from_the_window(driver):
    """The archive picked in the open dialog, the classic era game chosen, the analysis, a
    character mapped through the form, three rows decided (one replaced, one kept as it is, one
    skipped), the review, the consent and the run: the files on disk are as chosen and the backup
    folder holds the old bytes of the replaced file."""
    english = catalogue("en")
    era = IMPORTVIEW["era"]
    open_route(driver, "#/import", "dark")
    scan_over(driver)
    pick(driver, '[data-test="import-destination"]', importview_title(era))
    import_view_idle(driver)
    # The dialog opens in the folder of the field and Return takes the folder's one archive.
    importview_type(driver, '[data-test="import-archive"]', IMPORTVIEW["picked"] + "/")
    display = XDisplay(RUN["display"])
    click(driver, '[data-test="import-source"] .browse-path button')
    display.press(poll("the open dialog", lambda: display.viewable_window(english["import.archivePath"])), "Return")
    picked = poll("the picked archive", lambda: (lambda v: v if v and v.endswith(".varnwick") else None)(
        value_of(driver, '[data-test="import-archive"] input')))
    click(driver, '[data-test="import-analyze"]')
    poll("the comparison", lambda: driver.execute(
        "return document.querySelector('[data-test=\"import-comparison\"] [data-test=\"row-decision\"]') && true || null"), 60)
    shots = {}
    both_themes(driver, "import-comparison", shots)

    driver.execute("document.querySelector('[data-test=\"import-mappings\"]').open = true")
    pick(driver, '[data-test="mapping-source"]', ROUNDTRIP_HERO[len("WTF/Account/"):])
    importview_type(driver, '[data-test="mapping-destination"]', ROUNDTRIP_ALT)
    click(driver, '[data-test="mapping-add"]')
    mappings = driver.execute("return [...document.querySelectorAll('[data-test=\"mapping\"] > span')]"
                              ".map((e) => e.textContent.trim().replace(/\\s+/g, ' '))")
    choices = {"WTF/Account/PLAYER/SavedVariables/Quartz.lua": "replace",
               "WTF/Config.wtf": "keep",
               "Interface/AddOns/Quartz/media/bar005.tga": "skip"}
    titles = {"replace": english["import.action_replace"], "keep": english["import.action_keep"],
              "skip": english["import.action_skip"]}
    for path, action in choices.items():
        importview_type(driver, '[data-test="filter-path"]', path)
        pick(driver, f'tr[data-source="{path}"] [data-test="row-decision"]', titles[action])
    importview_type(driver, '[data-test="filter-path"]', "")
    both_themes(driver, "import-mappings", shots)
    click(driver, '[data-test="import-review"]')
    tiles = poll("the confirmation", lambda: driver.execute(
        "const t = [...document.querySelectorAll('.import-confirm .summary-tiles strong')].map((e) => e.textContent);"
        "return t.length === 3 ? t : null"), 60)
    both_themes(driver, "import-confirm", shots)
    before = roundtrip_files(era)
    click(driver, '[data-test="import-consent"]')
    click(driver, '[data-test="import-execute"]')
    written = poll("the result", lambda: driver.execute(
        "const e = document.querySelector('[data-test=\"import-written\"]'); return e && e.textContent.trim()"), 60)
    backup = driver.execute("return document.querySelector('[data-test=\"import-backup\"]').textContent.trim()")
    # Where the view leaves the page once the result is in: no block of the view half under the
    # fixed header (its title, its tag, a section's heading).
    wait_still(driver, "the page scrolled to the result")
    cut = driver.execute(IMPORTVIEW_CUT_SCRIPT)
    shots["import-result-as-left"] = list(screenshot(driver, "import-result-as-left")) == [1180, 800]
    both_themes(driver, "import-result", shots)

    archived = roundtrip_archive_contents(picked)
    want = roundtrip_expected_writes(archived, IMPORTVIEW["era_files"], choices, {ROUNDTRIP_HERO: ROUNDTRIP_ALT})
    after = roundtrip_files(era)
    wrong = [["not the archive's bytes", d] for d, s in want.items() if after.get(d, (None,))[0] != archived[s]]
    wrong += [["changed though left alone", p] for p, e in before.items() if p not in want and after.get(p) != e]
    wrong += [["files nobody asked for", p] for p in sorted(set(after) - set(before) - set(want))]
    with open(os.path.join(backup, "journal.json"), encoding="utf-8") as f:
        records = [r["path"] for r in json.load(f)["records"]]
    quartz = "WTF/Account/PLAYER/SavedVariables/Quartz.lua"
    with open(os.path.join(backup, f"{records.index(quartz)}.backup"), "rb") as f:
        kept_old = f.read() == IMPORTVIEW["era_files"][quartz]
    ok = (picked == IMPORTVIEW["archive"] and mappings == [f"{ROUNDTRIP_HERO} \u2192 {ROUNDTRIP_ALT}"] and
          not wrong and quartz in want and "WTF/Config.wtf" not in want and
          "Interface/AddOns/Quartz/media/bar005.tga" not in want and ROUNDTRIP_ALT + "/AddOns.txt" in want and
          tiles[0] == str(len(want)) and written == f"{len(want)} files" and kept_old and
          invoke(driver, "import_recoveries", {}) == [] and all(shots.values()) and len(shots) == 17 and not cut)
    return ok, dict(picked=picked, mappings=mappings, wrong=wrong[:10], tiles=tiles, written=written, want=len(want),
                    kept_old=kept_old, cut=cut, shots=shots)


def importview_cancel(driver):
    """The banner's cancel button while an import prepares its files: the cancelled text, no
    result, the game as it was and nothing pending."""
    english = catalogue("en")
    era = IMPORTVIEW["era"]
    click(driver, '[data-test="import-again"]')
    importview_type(driver, '[data-test="import-archive"]', IMPORTVIEW["heavy"])
    click(driver, '[data-test="import-analyze"]')
    poll("the comparison", lambda: driver.execute(
        "return document.querySelector('[data-test=\"row-decision\"]') && true || null"), 60)
    click(driver, '[data-test="import-review"]')
    poll("the confirmation", lambda: driver.execute(
        "return document.querySelector('[data-test=\"import-consent\"]') && true || null"), 60)
    click(driver, '[data-test="import-consent"]')
    before = tree_snapshot(era)
    driver.execute(BANNER_WATCH_SCRIPT, [english["import.analyzing"]])
    click(driver, '[data-test="import-execute"]')
    text = wait_text(driver, "the cancelled text", [english["import.cancelled"]], 60)
    banner = driver.execute("return window.__e2eBanner")
    shots = {}
    both_themes(driver, "import-status", shots)
    sections = driver.execute("return ['import-result', 'import-confirm', 'import-comparison']"
                              ".map((t) => !!document.querySelector(`[data-test=\"${t}\"]`))")
    ok = (banner["cancelled"] and banner["bar"] and sections == [False, False, False] and
          tree_snapshot(era) == before and invoke(driver, "import_recoveries", {}) == [] and all(shots.values()))
    return ok, dict(banner=banner, sections=sections, shots=shots, text=text[-300:])


IMPORTVIEW_BANNER_SCRIPT = """
const e = document.querySelector('[data-test="pending-recovery"] a');
return e && {text: e.textContent.trim(), href: e.getAttribute('href')};
"""


def importview_recover_from_the_window(driver):
    """An import the program did not live through: after the restart the dashboard shows the
    pending-recovery banner, its link leads to the import view, whose card recovers the game
    byte for byte once its consent is ticked; then the banner is gone."""
    english = catalogue("en")
    era = IMPORTVIEW["era"]
    outcome, preview = call(driver, "analyze_import", {"request": {
        "archive": IMPORTVIEW["heavy"], "destination": era, "options": {"choices": [
            {"path": p, "action": "replace"} for p in IMPORTVIEW["older"]]}, "operationId": "e2e-importview-heavy"}})
    if outcome != "resolve":
        return False, ["analysis", preview]
    before = tree_snapshot(era)
    kill_at_progress(driver, "run_import", {"request": {
        "planId": preview["planId"], "operationId": "e2e-importview-killed", "confirmed": True}},
        "import.applying", ROUNDTRIP_KILLED_AFTER)
    interrupted = tree_snapshot(era) != before
    shown(driver, "#/dashboard")
    banner = poll("the pending-recovery banner", lambda: driver.execute(IMPORTVIEW_BANNER_SCRIPT))
    shots = {}
    both_themes(driver, "pending-recovery", shots)
    click(driver, '[data-test="pending-recovery"] a')
    page = shown(driver, "#/import")
    poll("the recovery card", lambda: driver.execute(
        "return document.querySelector('[data-test=\"recover-consent\"]') && true || null"))
    scan_over(driver)
    import_view_idle(driver)
    locked = driver.execute("return [document.querySelector('[data-test=\"recover\"]').disabled,"
                            " document.querySelector('[data-test=\"import-analyze\"]').disabled]")
    both_themes(driver, "import-recoveries", shots)
    click(driver, '[data-test="recover-consent"]')
    click(driver, '[data-test="recover"]')
    poll("the recovered section", lambda: driver.execute(
        "return document.querySelector('[data-test=\"import-recovered\"]') && true || null"), 60)
    both_themes(driver, "import-recovered", shots)
    gone = poll("the banner gone", lambda: driver.execute(
        "return document.querySelector('[data-test=\"pending-recovery\"]') === null || null"))
    ok = (interrupted and banner == {"text": english["import.pendingRecovery"], "href": "#/import"} and
          page["title"] == "Import" and locked == [True, True] and tree_snapshot(era) == before and gone and
          invoke(driver, "import_recoveries", {}) == [] and all(shots.values()) and len(shots) == 12)
    return ok, dict(interrupted=interrupted, banner=banner, locked=locked, shots=shots)


IMPORTVIEW_CASES = [
    dict(name="the games are known and the archives exported", check=importview_set_up),
    dict(name="the source step's browse buttons are usable once the destination is scanned",
         check=importview_source_step),
    dict(name="an archive picked in the open dialog is imported with a mapping and decisions per row",
         check=importview_import_from_the_window),
    dict(name="the banner's cancel stops an import that prepares its files and changes nothing",
         check=importview_cancel),
    dict(name="a killed import's banner shows on the dashboard and the import view recovers it",
         check=importview_recover_from_the_window),
]
