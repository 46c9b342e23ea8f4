# The compare view on the compare suite's installations and archives: what the view lists after
# a comparison through its form is what the command answers, for two installations and for an
# archive against an installation; the banner's progress; pictures of each state.

import os
import shutil

from harness.fixtures import compare_fixture, long_name_addons, make_installation, trees_unchanged, write
from harness.page import (BANNER_WATCH_SCRIPT, BROKEN_PARTS_SCRIPT, COMPAREVIEW_ROWS_SCRIPT, both_themes, catalogue,
    choose, click, invoke, open_route, pick, reload, save_preferences, scan_over, screenshot, scroll_to, set_window, shown)
from harness.webdriver import poll


def compareview_fixture(home):
    """The compare suite's installations and archives, and a copy of its large installation, so
    that a comparison of the two large ones shows its progress in the banner."""
    env, fixture = compare_fixture(home)
    big2 = os.path.join(home, "games/big2/_classic_")
    shutil.copytree(fixture["big"], big2)
    # Two games with the addons of long names in other versions, and settings files of long paths.
    long_source = make_installation(os.path.join(home, "games/Zwei lange Namen/_retail_"))
    long_destination = make_installation(os.path.join(home, "games/Zwei lange Namen/_classic_"))
    long_name_addons(long_source)
    long_name_addons(long_destination, version_suffix="-beta")
    for root, text in [(long_source, "neu"), (long_destination, "alt")]:
        for character in ["Ärgernisbeseitigerin", "Schattenwandlerüberlebender"]:
            write(os.path.join(root, f"WTF/Account/SPIELERKONTO123456/Der Abyssische Rat/{character}/SavedVariables/"
                                     "Details_Streamer_Einstellungen.lua"), text)
    return env, dict(fixture, big2=big2, longSource=long_source, longDestination=long_destination)


COMPAREVIEW_COUNTS_SCRIPT = """
return Object.fromEntries([...document.querySelectorAll('[data-test="compare-counts"] > div')]
  .map((d) => [d.dataset.status, d.querySelector('strong').textContent.trim()]));
"""


def compareview_set_up(driver, fixture):
    """Both sides known, the source selected, onboarding completed."""
    invoke(driver, "add_installation", {"path": fixture["src"], "select": True})
    invoke(driver, "add_installation", {"path": fixture["dst"], "select": False})
    invoke(driver, "add_installation", {"path": fixture["big"], "select": False})
    for side in ["longSource", "longDestination"]:
        invoke(driver, "add_installation", {"path": fixture[side], "select": False})
    view = invoke(driver, "add_installation", {"path": fixture["big2"], "select": False})
    save_preferences(driver, onboardingCompleted=True, theme="dark", language="en")
    reload(driver)  # the page read its preferences before onboarding was completed
    open_route(driver, "#/compare", "dark")
    scan_over(driver)
    sides = poll("the sides chosen", lambda: (lambda v: v if v[0] and v[1] else None)(driver.execute(
        "return ['compare-source', 'compare-destination'].map((t) =>"
        " document.querySelector(`[data-test=\"${t}\"] .v-select__selection-text`)?.textContent.trim())")))
    variant = catalogue("en")["variant.retail"]
    return (view["selectedPath"] == fixture["src"] and sides[0] == f"{variant} — {fixture['src']}" and
            sides[1].endswith(fixture["dst"])), sides


def compareview_results(driver):
    """What the results list in each category: rows and counts."""
    english = catalogue("en")
    out = {}
    for category in ["addons", "files", "settings"]:
        choose(driver, '[data-test="compare-category"]', category)
        out[category] = dict(rows=driver.execute(COMPAREVIEW_ROWS_SCRIPT), counts=driver.execute(COMPAREVIEW_COUNTS_SCRIPT))
    choose(driver, '[data-test="compare-category"]', "addons")
    out["labels"] = {k[len("compare."):]: v for k, v in english.items() if k.startswith("compare.")}
    return out


def compareview_expected(report):
    """The rows and counts the view must show for a report of the command, in its order."""
    english = catalogue("en")
    label = lambda status: english[f"compare.{status}"]
    statuses = ["source_only", "destination_only", "changed", "identical", "unverified"]

    def counts(rows):
        got = {s: str(sum(1 for r in rows if r["status"] == s)) for s in statuses}
        if got["unverified"] == "0":
            del got["unverified"]
        return got

    want = {"addons": dict(rows=[[a["name"], label(a["status"]), a["versionDiffers"]] for a in report["addons"]],
                           counts=counts(report["addons"]))}
    for category, configuration in [("files", False), ("settings", True)]:
        files = [f for f in report["files"] if f["configuration"] == configuration]
        want[category] = dict(rows=[[f["source"] or f["destination"], label(f["status"]), False] for f in files],
                              counts=counts(files))
    return want


def compareview_run(driver):
    click(driver, '[data-test="compare-run"]')
    poll("the results", lambda: driver.execute(
        "return document.querySelector('[data-test=\"compare-results\"]') && true || null"), 60)


def compareview_two_installations(driver, fixture):
    """The form's comparison of the two installations lists the statuses the command answers;
    pictures of the results, addons and settings, in both themes and at both sizes."""
    open_route(driver, "#/compare", "dark")
    scan_over(driver)
    shots = {}
    both_themes(driver, "compare-form", shots)
    compareview_run(driver)
    got = compareview_results(driver)
    want = compareview_expected(fixture["local"])
    both_themes(driver, "compare-results", shots)
    choose(driver, '[data-test="compare-category"]', "settings")
    driver.execute("document.querySelectorAll('.compare-table details').forEach((d) => { d.open = true; })")
    both_themes(driver, "compare-settings", shots, '[data-test="compare-category"]')
    ok = all(got[c] == want[c] for c in want) and all(shots.values()) and len(shots) == 12
    return ok, dict(got={c: got[c] for c in want}, want=want, shots=shots)


def compareview_set_archive(driver, path):
    click(driver, '[data-test="compare-mode"] [data-value="archive"]')
    poll("the archive field", lambda: driver.execute(
        "const e = document.querySelector('[data-test=\"compare-archive\"] input'); return e && !e.disabled || null"))
    driver.execute("const e = document.querySelector('[data-test=\"compare-archive\"] input');"
                   "e.value = arguments[0]; e.dispatchEvent(new Event('input'));", [path])


def compareview_archives(driver, fixture):
    """An archive against the destination: a full archive by its stored digests, an inventory
    archive with its note and unverified addons; the results match the command's reports."""
    open_route(driver, "#/compare", "dark")
    scan_over(driver)
    pick(driver, '[data-test="compare-destination"]', f"{catalogue('en')['variant.classic']} — {fixture['dst']}")
    compareview_set_archive(driver, fixture["archives"] + "/full.varnwick")
    # A changed archive path drops what was shown: every comparison here starts without results.
    compareview_run(driver)
    full = compareview_results(driver)
    compareview_set_archive(driver, fixture["archives"] + "/inventory.varnwick")
    gone = driver.execute("return !document.querySelector('[data-test=\"compare-results\"]')")
    compareview_run(driver)
    inventory = compareview_results(driver)
    note = driver.execute("const n = document.querySelector('[data-test=\"compare-note\"]'); return n && n.textContent.trim()")
    shots = {}
    both_themes(driver, "compare-inventory", shots, '[data-test="compare-results"]')
    want_full, want_inventory = compareview_expected(fixture["archiveFull"]), compareview_expected(fixture["archiveInventory"])
    ok = (all(full[c] == want_full[c] for c in want_full) and all(inventory[c] == want_inventory[c] for c in want_inventory)
          and gone and note == catalogue("en")["compare.inventoryNote"] and all(shots.values()))
    return ok, dict(full={c: full[c] for c in want_full}, want_full=want_full,
                    inventory={c: inventory[c] for c in want_inventory}, want_inventory=want_inventory,
                    gone=gone, note=note, shots=shots)


def compareview_refused_archive(driver, fixture):
    """A path that is no archive is refused by the command; the banner tells it, no results."""
    open_route(driver, "#/compare", "dark")
    scan_over(driver)
    compareview_set_archive(driver, fixture["archives"] + "/missing.varnwick")
    click(driver, '[data-test="compare-run"]')
    text = poll("the error", lambda: driver.execute(
        "const e = document.querySelector('[data-test=\"workshop-error\"]'); return e && e.textContent.trim()"), 30)
    results = driver.execute("return !!document.querySelector('[data-test=\"compare-results\"]')")
    shots = {}
    both_themes(driver, "compare-error", shots, '[data-test="workshop-status"]')
    return text == catalogue("en")["export.invalidArchive"] and not results and all(shots.values()), \
        dict(text=text, results=results, shots=shots)


def compareview_progress(driver, fixture):
    """A comparison of the two large installations shows its stages and counts in the banner,
    then its results. (Cancelling from the banner is covered by the view's unit tests: on this
    machine the whole comparison ends before a cancel from the page could reach it.)"""
    open_route(driver, "#/compare", "dark")
    scan_over(driver)
    variant = catalogue("en")["variant.retail"]
    pick(driver, '[data-test="compare-source"]', f"{variant} — {fixture['big']}")
    pick(driver, '[data-test="compare-destination"]', f"{catalogue('en')['variant.classic']} — {fixture['big2']}")
    english = catalogue("en")
    driver.execute(BANNER_WATCH_SCRIPT, [None])
    compareview_run(driver)
    seen = driver.execute("return window.__e2eBanner")
    choose(driver, '[data-test="compare-category"]', "settings")
    counts = driver.execute(COMPAREVIEW_COUNTS_SCRIPT)
    ok = (seen["stages"][:2] == [english["compare.scanning"], english["compare.hashing"]] and
          "96 files" in seen["counts"] and all(c == ("1 file" if c.split(" ")[0] == "1" else c.split(" ")[0] + " files")
                                                for c in seen["counts"]) and
          counts == {"source_only": "0", "destination_only": "0", "changed": "0", "identical": "96"})
    return ok, dict(seen=seen, counts=counts)


def compareview_back_again(driver, fixture):
    """Leaving the view and coming back shows the last comparison's sides and results."""
    open_route(driver, "#/compare", "dark")
    scan_over(driver)
    compareview_run(driver)
    click(driver, '[data-section="dashboard"]')
    shown(driver, "#/dashboard")
    click(driver, '[data-section="compare"]')
    shown(driver, "#/compare")
    back = poll("the results again", lambda: driver.execute(
        "return document.querySelector('[data-test=\"compare-results\"]') && true || null"), 20)
    rows = compareview_results(driver)
    return back and rows["addons"] == compareview_expected(fixture["local"])["addons"], rows["addons"]


# How the current results lie in their section: rows whose status badge runs out of the results'
# box, files whose badge is on a line below the path, cells whose text runs past them.
COMPAREVIEW_FIT_SCRIPT = """
const results = document.querySelector('[data-test="compare-results"]').getBoundingClientRect();
const out = {badgesOutside: [], badgeBelow: [], cut: []};
for (const row of document.querySelectorAll('[data-addon], [data-file]')) {
  const badge = row.querySelector('.status-badge').getBoundingClientRect();
  if (badge.right > results.right + 1 || badge.right > innerWidth + 1) out.badgesOutside.push(row.dataset.addon || row.dataset.file);
  const path = row.querySelector('summary .path-text');
  if (path && badge.top >= path.getBoundingClientRect().bottom - 1) out.badgeBelow.push(row.dataset.file);
  for (const cell of row.querySelectorAll('th, td')) {
    if (cell.scrollWidth > cell.clientWidth + 2) out.cut.push(cell.textContent.trim().slice(0, 40));
  }
}
return out;
"""


def compareview_long_names(driver, fixture):
    """Two games whose addons have long names and whose settings files long paths, compared in
    German at both sizes and in both themes: names and paths wrap between their parts, each status
    badge stays inside the results beside its row, no cell is cut."""
    save_preferences(driver, language="de")
    faults, shots = [], {}
    try:
        for theme in ["dark", "light"]:
            open_route(driver, "#/compare", theme)
            scan_over(driver)
            pick(driver, '[data-test="compare-source"]', f"{catalogue('de')['variant.retail']} — {fixture['longSource']}")
            pick(driver, '[data-test="compare-destination"]',
                 f"{catalogue('de')['variant.classic']} — {fixture['longDestination']}")
            compareview_run(driver)
            for category in ["addons", "settings"]:
                choose(driver, '[data-test="compare-category"]', category)
                driver.execute("document.querySelectorAll('.compare-table details').forEach((d) => { d.open = true; })")
                for size in [(1180, 800), None]:
                    inner = set_window(driver, size)
                    scroll_to(driver, '[data-test="compare-category"]')
                    where = f"{category} {theme} {inner[0]}x{inner[1]}"
                    fit = driver.execute(COMPAREVIEW_FIT_SCRIPT)
                    broken = driver.execute(BROKEN_PARTS_SCRIPT, ['[data-test="compare-results"]'])
                    if any(fit.values()) or broken:
                        faults.append([where, fit, broken])
                    name = f"compare-long-{category}-{theme}-{inner[0]}x{inner[1]}"
                    shots[name] = list(screenshot(driver, name)) == inner
                set_window(driver, (1180, 800))
    finally:
        save_preferences(driver, language="en", theme="dark")
        set_window(driver, (1180, 800))
    return not faults and all(shots.values()) and len(shots) == 8, dict(faults=faults, shots=shots)


COMPAREVIEW_CASES = [
    dict(name="the installations are known and the view offers the selected one against the other", fixture=True,
         check=compareview_set_up),
    dict(name="two installations compared through the view show the command's statuses", fixture=True,
         check=compareview_two_installations),
    dict(name="archives compared with an installation through the view show the command's statuses", fixture=True,
         check=compareview_archives),
    dict(name="a path that is no archive is told in the banner", fixture=True, check=compareview_refused_archive),
    dict(name="the banner shows a large comparison's stages and counts", fixture=True, check=compareview_progress),
    dict(name="returning to the view shows the last comparison", fixture=True, check=compareview_back_again),
    dict(name="long addon names and paths fit the results at both sizes, in German", fixture=True,
         check=compareview_long_names),
    dict(name="no comparison changed a file of either installation", check=trees_unchanged),
]
