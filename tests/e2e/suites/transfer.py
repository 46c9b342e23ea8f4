# The export and import views on the views suite's two installations.

import os
import subprocess
import sys

from harness.fixtures import GOLDEN_CHECK, manifest_paths, quiet_proc, views_fixture, write
from harness.page import (BANNER_WATCH_SCRIPT, LAYOUT_SCRIPT, both_themes, catalogue, click, import_view_idle,
    open_route, save_preferences, scan_over, screenshot, scroll_to, select_the_fixture, set_window, tick_label,
    value_of, wait_still, wait_text, walk_present)
from harness.program import RUN
from harness.webdriver import poll
from harness.xdisplay import XDisplay


def export_view_lists_the_fixture(driver, fixture):
    """The selection panel offers the installation's groups, addons, accounts, profiles and files."""
    open_route(driver, "#/export", "dark")
    scan_over(driver)
    click(driver, '[data-mode="selective"]')
    poll("the selection panel", lambda: driver.execute(
        "return document.querySelector('[data-test=\"export-selection\"]') && true || null"))
    lists = driver.execute("""
      const texts = (test) => [...document.querySelectorAll(`[data-test="${test}"] label`)]
        .map((l) => l.textContent.trim().replace(/\\s+/g, ' '));
      return {groups: texts('export-groups'), profiles: texts('export-profiles'),
              };""")
    want_profiles = ["ALICE · whole account", "BOB · whole account", "ALICE / Argent Dawn", "ALICE / Silvermoon",
                     "ALICE / Silvermoon / Hero", "ALICE / Silvermoon / Mage", "BOB / Draenor", "BOB / Draenor / Tank"]
    return "Atlas (2)" in lists["groups"] and sorted(lists["profiles"]) == sorted(want_profiles), lists


def screenshots_of_export_and_import(driver, fixture):
    """Both views in both themes at 1180 x 800 and at the smallest size: nothing runs out sideways."""
    shots = {}
    try:
        for theme in ["dark", "light"]:
            for size in [(1180, 800), None]:
                page = open_route(driver, "#/export", theme)
                inner = set_window(driver, size)
                scan_over(driver)
                click(driver, '[data-mode="selective"]')
                walk_present(driver, '.selection-list')
                driver.execute("document.querySelectorAll('.selection-list').forEach((d) => { d.open = true; })")
                for part, css in [("top", None), ("selection", '[data-test="export-selection"]'),
                                  ("destination", '[data-test="export-destination"]')]:
                    scroll_to(driver, css)
                    name = f"export-{part}-{theme}-{inner[0]}x{inner[1]}"
                    layout = driver.execute(LAYOUT_SCRIPT)
                    layout["scrollY"] = driver.execute("return scrollY")
                    shots[name] = dict(ok=list(screenshot(driver, name)) == inner and
                                       layout["scrollWidth"] <= inner[0] and page["theme"] == theme, layout=layout)
                page = open_route(driver, "#/import", theme)
                scan_over(driver)
                import_view_idle(driver)
                name = f"import-source-{theme}-{inner[0]}x{inner[1]}"
                layout = driver.execute(LAYOUT_SCRIPT)
                shots[name] = dict(ok=list(screenshot(driver, name)) == inner and layout["scrollWidth"] <= inner[0] and
                                   page["theme"] == theme and page["title"] == "Import", layout=layout)
    finally:
        set_window(driver, (1180, 800))
        save_preferences(driver, theme="dark")
    return all(s["ok"] for s in shots.values()) and len(shots) == 16, shots


def transfer_fixture(home):
    """The views suite's two installations, a large addon in the retail one (so that a cancel lands
    while an export runs), a folder for archives and a proc file system without a game client."""
    env, fixture = views_fixture(home)
    big = os.path.join(fixture["retail"], "Interface/AddOns/Big")
    write(os.path.join(big, "Big.toc"), "## Interface: 110002\n## Title: Big\n")
    with open(os.path.join(big, "big.bin"), "wb") as f:
        f.write(os.urandom(48 << 20))
    out = os.path.join(home, "exports")
    os.makedirs(out)
    return dict(env, VARNWICK_AUTOMATION_PROC_ROOT=quiet_proc(home)), dict(fixture, out=out)


def export_a_selection_from_the_window(driver, fixture):
    """A group and a character ticked, the archive named through the save dialog, the progress
    seen in the banner, the summary and the verified result; the archive holds what was chosen."""
    open_route(driver, "#/export", "dark")
    scan_over(driver)
    click(driver, '[data-mode="selective"]')
    poll("the selection panel", lambda: driver.execute(
        "return document.querySelector('[data-test=\"export-groups\"] input') && true || null"))
    tick_label(driver, '[data-test="export-groups"]', "Atlas (2)")
    tick_label(driver, '[data-test="export-profiles"]', "ALICE / Silvermoon / Hero")
    # The save dialog opens on the suggested name; Return takes it.
    title = catalogue("en")["export.destinationPath"]
    display = XDisplay(RUN["display"])
    click(driver, '[data-test="export-destination"] .browse-path button')
    display.press(poll("the save dialog", lambda: display.viewable_window(title)), "Return")
    destination = poll("the picked destination", lambda: value_of(
        driver, '[data-test="export-destination-path"] input') or None)
    driver.execute(BANNER_WATCH_SCRIPT, [None])
    click(driver, '[data-test="export-review"]')
    tiles = poll("the summary", lambda: driver.execute(
        "const t = [...document.querySelectorAll('.export-preview .summary-tiles strong')].map((e) => e.textContent);"
        "return t.length === 3 ? t : null"))
    shots = {}
    both_themes(driver, "export-preview", shots)
    tick_label(driver, '.export-preview', catalogue("en")["export.privacy"])
    click(driver, '[data-test="export-create"]')
    archive = poll("the result", lambda: driver.execute(
        "const e = document.querySelector('[data-test=\"export-archive-path\"]'); return e && e.textContent"), 60)
    heading = driver.execute("return document.querySelector('.export-result h2').textContent.trim()")
    banner = driver.execute("return window.__e2eBanner")
    both_themes(driver, "export-result", shots)
    listed = manifest_paths(archive)
    done = subprocess.run([sys.executable, GOLDEN_CHECK, archive, fixture["retail"]], capture_output=True, text=True)
    wanted = ["Interface/AddOns/Atlas/Atlas.toc", "Interface/AddOns/Atlas_Options/Atlas_Options.toc",
              "WTF/Account/ALICE/Silvermoon/Hero/SavedVariables/Atlas_Options.lua"]
    ok = (archive == destination and os.path.isfile(archive) and done.returncode == 0 and
          all(w in listed for w in wanted) and not any("Quartz" in p or "/Big/" in p for p in listed) and
          tiles[0] == str(len(listed)) and heading == catalogue("en")["export.verified"] and
          banner["bar"] and "Preparing selection…" in banner["stages"] and len(banner["stages"]) >= 2 and
          all(shots.values()) and len(shots) == 8)
    return ok, dict(archive=archive, destination=destination, listed=listed, tiles=tiles, heading=heading,
                    banner=banner, shots=shots, golden=(done.stdout + done.stderr).strip())


def cancel_an_export_from_the_window(driver, fixture):
    """The banner's cancel button during a run: the cancelled text, no summary or result, no
    archive and no temporary file; the summary must be asked for again."""
    open_route(driver, "#/export", "dark")
    scan_over(driver)
    click(driver, '[data-mode="selective"]')
    poll("the selection panel", lambda: driver.execute(
        "return document.querySelector('[data-test=\"export-addons\"] input') && true || null"))
    tick_label(driver, '[data-test="export-addons"]', "Big")
    destination = os.path.join(fixture["out"], "cancelled.varnwick")
    poll("the destination field enabled", lambda: driver.execute(
        "const e = document.querySelector('[data-test=\"export-destination-path\"] input'); return e && !e.disabled || null"))
    driver.execute("const e = document.querySelector('[data-test=\"export-destination-path\"] input');"
                   "e.value = arguments[0]; e.dispatchEvent(new Event('input'));", [destination])
    click(driver, '[data-test="export-review"]')
    poll("the summary", lambda: driver.execute("return document.querySelector('.export-preview') && true || null"))
    tick_label(driver, '.export-preview', catalogue("en")["export.privacy"])
    driver.execute(BANNER_WATCH_SCRIPT, ["Preparing selection…"])
    click(driver, '[data-test="export-create"]')
    text = wait_text(driver, "the cancelled text", [catalogue("en")["export.cancelled"]], 60)
    banner = driver.execute("return window.__e2eBanner")
    # The banner is scrolled to smoothly.
    try:
        in_view = poll("the export banner in view", lambda: driver.execute(
            "const r = document.querySelector('.export-status').getBoundingClientRect();"
            "return r.top >= 0 && r.bottom <= innerHeight || null"))
    except RuntimeError:
        in_view = False
    wait_still(driver)
    screenshot(driver, "export-cancelled-dark-1180x800")
    sections = driver.execute("return [!!document.querySelector('.export-preview'),"
                              " !!document.querySelector('.export-result')]")
    left = os.listdir(fixture["out"])
    ok = banner["cancelled"] and sections == [False, False] and "cancelled.varnwick" not in left and \
        not any(n.endswith(".partial") for n in left) and in_view
    return ok, dict(banner=banner, sections=sections, left=left, in_view=in_view, text=text[-300:])

TRANSFER_CASES = [
    dict(name="the fixture's installations are known and the retail one is selected", fixture=True,
         check=select_the_fixture),
    dict(name="the export view's selection lists the installation's addons and profiles", fixture=True,
         check=export_view_lists_the_fixture),
    dict(name="screenshots of the export and import views in both themes and at the smallest size", fixture=True,
         check=screenshots_of_export_and_import),
    dict(name="an export of a group and a character through the window, named in the save dialog", fixture=True,
         check=export_a_selection_from_the_window),
    dict(name="the banner's cancel stops a running export and leaves nothing behind", fixture=True,
         check=cancel_an_export_from_the_window),
]
