#!/usr/bin/env python3
"""End-to-end tests of the real window and command bridge.

Starts WebKitWebDriver under xvfb-run, opens a session whose browser is the program (started with
--automation; the window loads its own start page) and runs the cases below in the page.

Adding a suite: a file suites/NAME.py (see load_suite_modules); tests/e2e/CMakeLists.txt runs
each such file's suite. Adding a case: append to CASES or to a suite's list. A case is a name and either
  invoke=(command, args), expect=("resolve" | "reject", value)  -- calls window.__varnwick.invoke
  script="...JS body..."                                        -- runs as an async script; it
        must call done(value) and the case passes when value is true (anything else is shown);
        it sees `fixture`, the object that the suite's builder in SUITE_FIXTURES made (or {})
  check=function(driver) -> (ok, shown)                         -- WebDriver calls from Python
  navigate="/path" before the check, to load another URL of our own origin first.
  test_host=True when the case needs a command only the test host answers (e2e_emit); such cases
        run only with --test-host.
A case that meets one of the desktop's own dialogs uses answer_dialog(): WebDriver reaches only
the web view, so the dialog is found on the X display by its title and a key is pressed in it.

Usage: run_e2e.py --binary PATH [--test-host] [--arg ARG ...] [--keep-display] [--suite NAME]
                  [--fresh-data-dir] [--artifacts DIR] [--case TEXT]
  --suite picks the case list from SUITES (default "window"); --fresh-data-dir starts the program
  with --data-dir naming a new, empty folder (the cases learn it from load_preferences); --artifacts
  names a folder for the screenshots that cases take (a subfolder per suite).
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from harness.fixtures import (GOLDEN_CHECK, RECOVERY, ROUNDTRIP_ALT, ROUNDTRIP_HEAVY_FILES, ROUNDTRIP_HERO,
    ROUNDTRIP_KILLED_AFTER, b3sum, compare_fixture, game_client, import_fixture, make_installation,
    manifest_paths, quiet_proc, recovery_fixture, roundtrip_archive_contents, roundtrip_expected_writes,
    roundtrip_files, roundtrip_heavy_addon, roundtrip_trees, tree_snapshot, trees_unchanged, views_fixture,
    wine_prefix, write, write_bytes)
from harness.network import isolate_network
from harness.page import (BANNER_WATCH_SCRIPT, COMPAREVIEW_ROWS_SCRIPT, LAYOUT_SCRIPT, SHOWN_SCRIPT,
    VISIBLE_TEXTS_SCRIPT, backupsview_history, backupsview_notice, both_themes, call, catalogue, click,
    import_view_idle, invoke, onboarding_to_the_dashboard, open_route, pick, press, reload, roundtrip_export,
    save_preferences, scan_over, screenshot, scroll_to, select_the_fixture, set_window, shown, take_events,
    tick_label, value_of, wait_text, walk_present, walk_type)
from harness.program import (DATA_DIR_NAME, Program, RUN, fixture_dir, kill_at_progress, private_environment,
    program_processes, second_program)
from harness.webdriver import ELEMENT, INVOKE_SCRIPT, ORIGIN, PAGE_READY_SCRIPT, poll, wait_until
from harness.xdisplay import XDisplay


CASES = [
    dict(
        name="page is served from the embedded table",
        script="""
          const name = document.querySelector('[data-test="product-name"]');
          done(location.href.startsWith('varnwick://localhost/') && document.title === 'Varnwick' &&
               name !== null && name.textContent.trim() === 'Varnwick' &&
               document.querySelector('.v-application') !== null || {href: location.href,
               title: document.title, name: name && name.textContent});
        """,
    ),
    dict(
        name="the window opens at 1180 x 800",
        check=lambda d: (lambda r: (r["width"] == 1180 and r["height"] == 800, r))(d.s("GET", "/window/rect")),
    ),
    dict(
        name="the window cannot be made smaller than 640 x 540",
        check=lambda d: shrink_window(d),
    ),
    dict(
        name="unknown command is rejected",
        invoke=("x", {}),
        expect=("reject", "Command x not found"),
    ),
    dict(
        name="command names match byte for byte",
        invoke=("Cancel_scan", {"operationId": "a"}),
        expect=("reject", "Command Cancel_scan not found"),
    ),
    dict(
        name="a command name is matched whole, a NUL inside included",
        script="""
          window.__varnwick.invoke('cancel_scan\\u0000x', {operationId: 'a'}).then(
            (v) => done(['resolved', v]),
            (e) => done(e === 'Command cancel_scan\\u0000x not found' || e));
        """,
    ),
    dict(
        name="a command name holding a lone surrogate names no command",
        script="""
          const names = ['cancel_scan\\ud800zzz', 'cancel_scan\\udfff!', 'cancel_scan\\ud800'];
          Promise.all(names.map((n) => window.__varnwick.invoke(n, {operationId: 'a'}).then(
            (v) => ['resolved', n, v], (e) => e === 'Command ' + n + ' not found' || e)))
          .then((r) => done(r.every((x) => x === true) || r));
        """,
    ),
    dict(
        name="posts from a frame inside the page or round the bridge are refused",
        test_host=True,
        script="""
          const seen = [];
          const stop = window.__varnwick.listen('operation-progress', (p) => seen.push(p.operationId));
          const frame = document.createElement('iframe');
          document.body.appendChild(frame);
          const post = (handlers, id, operationId) => handlers.varnwick.postMessage(
            {id, name: 'e2e_emit', args: JSON.stringify({event: 'operation-progress', payload: {operationId}})});
          post(frame.contentWindow.webkit.messageHandlers, 900001, 'from a frame');
          post(window.webkit.messageHandlers, 900002, 'round the bridge');
          const end = (value) => { stop(); frame.remove(); done(value); };
          // The bridge's own call goes last; the refused ones would have been emitted by the time
          // a moment after its answer.
          window.__varnwick.invoke('e2e_emit', {event: 'operation-progress', payload: {operationId: 'bridge'}})
            .then(() => setTimeout(() => end(JSON.stringify(seen) === '["bridge"]' || seen), 500),
                  (e) => end(['rejected', e]));
        """,
    ),
    dict(
        name="cancel_scan resolves with null",
        invoke=("cancel_scan", {"operationId": "op-1"}),
        expect=("resolve", None),
    ),
    dict(
        name="an event reaches its listeners before the reply of the call that sent it",
        test_host=True,
        script="""
          const seen = [];
          const stop = window.__varnwick.listen('operation-progress', (p) => seen.push(p));
          const other = window.__varnwick.listen('operation-error', (p) => seen.push(['wrong', p]));
          window.__varnwick.invoke('e2e_emit', {event: 'operation-progress',
                                                payload: {operationId: 'op-2', stage: 's\\u2028"'}})
            .then((v) => {
              stop(); other();
              const ok = v === null && seen.length === 1 && seen[0].operationId === 'op-2' &&
                         seen[0].stage === 's\\u2028"';
              done(ok || seen);
            }, (e) => done(['rejected', e]));
        """,
    ),
    dict(
        name="a stopped listener hears nothing",
        test_host=True,
        script="""
          let heard = 0;
          const stop = window.__varnwick.listen('operation-finished', () => heard++);
          stop();
          window.__varnwick.invoke('e2e_emit', {event: 'operation-finished', payload: {}})
            .then(() => done(heard === 0 || heard), (e) => done(['rejected', e]));
        """,
    ),
    dict(
        name="a dialog asked for on the main thread is refused instead of waiting on itself",
        test_host=True,
        invoke=("e2e_dialog_on_main_thread", {}),
        expect=("resolve", -1),
    ),
    dict(
        name="many calls in flight each get their own answer",
        script="""
          const calls = [];
          for (let i = 0; i < 20; i++) {
            calls.push(window.__varnwick.invoke(i % 2 ? 'cancel_scan' : 'nope' + i, {operationId: 'x'})
              .then((v) => ['ok', v], (e) => ['err', e]));
          }
          Promise.all(calls).then((r) => done(r.every(([k, v], i) =>
            i % 2 ? k === 'ok' && v === null : k === 'err' && v === 'Command nope' + i + ' not found') || r));
        """,
    ),
    dict(
        name="the policy refuses connections to anything but the command channel",
        script="""
          fetch('/index.html').then(() => done('fetch of our own origin was allowed'),
                                    () => done(true));
        """,
    ),
    dict(
        name="navigation away from our origin is refused",
        script="""
          const before = location.href;
          location.href = 'https://example.invalid/';
          setTimeout(() => done(location.href === before || location.href), 500);
        """,
    ),
    dict(
        name="window.open opens nothing",
        script="""
          const w = window.open('varnwick://localhost/index.html');
          done(w === null || 'window.open returned a window');
        """,
    ),
    dict(
        name="an unknown path is answered with the entry page",
        navigate="/no/such/file.js",
        script="""
          const name = document.querySelector('[data-test="product-name"]');
          done(document.title === 'Varnwick' && name !== null || {title: document.title});
        """,
    ),
]

# The preference commands of the real program, through the real bridge. Run in order against one
# fresh data directory.
PREFERENCE_CASES = [
    dict(
        name="load_preferences in a new data directory answers the defaults",
        script="""
          window.__varnwick.invoke('load_preferences', {}).then((v) => {
            const p = v.preferences;
            done(p.language === 'en' && p.theme === 'dark' && p.onboardingCompleted === false &&
                 p.wowDirectories.length === 0 && p.selectedInstallation === null &&
                 v.writable === true && v.warningKey === null &&
                 typeof v.dataDirectory === 'string' && v.dataDirectory.startsWith('/') || v);
          }, (e) => done(['rejected', e]));
        """,
    ),
    dict(
        name="save_preferences stores the settings and keeps the installation list",
        script="""
          const preferences = {language: 'de', theme: 'light', onboardingCompleted: true,
                               wowDirectories: ['/not/stored'], selectedInstallation: '/not/stored'};
          window.__varnwick.invoke('save_preferences', {preferences}).then((v) => {
            const p = v.preferences;
            done(p.language === 'de' && p.theme === 'light' && p.onboardingCompleted === true &&
                 p.wowDirectories.length === 0 && p.selectedInstallation === null &&
                 v.warningKey === null || v);
          }, (e) => done(['rejected', e]));
        """,
    ),
    dict(
        name="save_preferences refuses an unknown member as an argument error",
        script="""
          const preferences = {language: 'en', theme: 'dark', onboardingCompleted: false, font: 1};
          window.__varnwick.invoke('save_preferences', {preferences}).then(
            (v) => done(['resolved', v]),
            (e) => done(typeof e === 'string' &&
                        e.startsWith('invalid args `preferences` for command `save_preferences`: ') || e));
        """,
    ),
    dict(
        name="change_data_directory refuses a folder that holds preferences and keeps the directory",
        script="""
          const preferences = {language: 'fr', theme: 'dark', onboardingCompleted: true};
          window.__varnwick.invoke('load_preferences', {}).then((before) =>
            window.__varnwick.invoke('change_data_directory',
                                     {directory: before.dataDirectory, preferences}).then(
              (v) => done(['resolved', v]),
              (e) => window.__varnwick.invoke('load_preferences', {}).then((after) =>
                done(e.code === 'DIRECTORY_IN_USE' && e.messageKey === 'errors.directoryInUse' &&
                     after.dataDirectory === before.dataDirectory &&
                     after.preferences.language === 'de' || [e, after]))));
        """,
    ),
    dict(
        name="change_data_directory refuses a relative folder",
        invoke=("change_data_directory", {"directory": "relative/data",
                                          "preferences": {"language": "en", "theme": "dark",
                                                          "onboardingCompleted": False}}),
        expect=("reject", {"code": "STORAGE_UNAVAILABLE", "messageKey": "errors.storage"}),
    ),
    dict(
        name="two programs on one data directory lose no installation the other added",
        check=lambda driver: two_programs(driver),
    ),
]


def installations_fixture(home):
    """A game in a Wine prefix's program folder and one the installer's registry value names
    (both found by discovery), a game elsewhere to add by hand, and a folder holding none."""
    prefix = wine_prefix(os.path.join(home, "wine prefix"))
    retail = make_installation(os.path.join(prefix, "drive_c/Program Files (x86)/World of Warcraft/_retail_"))
    era = make_installation(os.path.join(prefix, "drive_c/Games/World of Warcraft/_classic_era_"))
    key = "SOFTWARE\\\\Blizzard Entertainment\\\\World of Warcraft"
    value = "C:\\\\Games\\\\World of Warcraft\\\\_classic_era_"
    with open(os.path.join(prefix, "system.reg"), "a", encoding="utf-8") as f:
        f.write(f'[{key}] 1700000000\n#time=1d9a1b2c3d4e5f6\n"InstallPath"="{value}"\n\n')
    classic = make_installation(os.path.join(home, "games/World of Warcraft/_classic_"))
    empty = os.path.join(home, "games/empty")
    os.makedirs(empty)
    # A folder of its own name: its edition comes from .flavor.info as the launcher writes it.
    custom = make_installation(os.path.join(home, "games/Era Copy"))
    write(os.path.join(custom, ".flavor.info"), "Product Flavor!STRING:0\nwow_classic_era\n")
    fixture = dict(retail=retail, era=era, classic=classic, empty=empty, custom=custom)
    return {"WINEPREFIX": prefix}, fixture


def scan_fixture(home):
    """An installation with an addon and a character's SavedVariables, and a proc file system
    in which a Wine game client of that installation runs."""
    root = make_installation(os.path.join(home, "games/World of Warcraft/_retail_"))
    addon = os.path.join(root, "Interface/AddOns/MyAddon")
    write(os.path.join(addon, "MyAddon.toc"),
          "## Interface: 110002\n## Title: My Addon\n## SavedVariablesPerCharacter: MyAddonDB\nMyAddon.lua\n")
    # Enough files for progress before the end.
    for i in range(150):
        write(os.path.join(addon, f"media/file{i:03}.txt"), "x" * i)
    write(os.path.join(root, "WTF/Account/ACCOUNT/Realm/Hero/SavedVariables/MyAddon.lua"), "MyAddonDB = {}\n")
    game_client(os.path.join(home, "proc"), root)
    return {"VARNWICK_AUTOMATION_PROC_ROOT": os.path.join(home, "proc")}, dict(root=root)


# The installation-list commands, in order against one fresh data directory: the list starts
# empty, one game is added by hand, discovery finds the two in the Wine prefix.
INSTALLATION_CASES = [
    dict(
        name="list_installations of a new data directory is empty",
        invoke=("list_installations", {"discover": False}),
        expect=("resolve", {"installations": [], "selectedPath": None}),
    ),
    dict(
        name="add_installation adds the picked installation and selects it",
        script="""
          window.__varnwick.invoke('add_installation', {path: fixture.classic, select: true}).then((v) =>
            done(JSON.stringify(v) === JSON.stringify({installations: [{path: fixture.classic,
                 variant: 'classic', available: true, valid: true}], selectedPath: fixture.classic}) || v),
            (e) => done(['rejected', e]));
        """,
    ),
    dict(
        name="list_installations without discovery lists it and stores nothing new",
        script="""
          window.__varnwick.invoke('list_installations', {discover: false}).then((v) =>
            window.__varnwick.invoke('load_preferences', {}).then((p) =>
              done(v.installations.length === 1 && v.installations[0].path === fixture.classic &&
                   v.selectedPath === fixture.classic &&
                   JSON.stringify(p.preferences.wowDirectories) === JSON.stringify([fixture.classic]) || [v, p])),
            (e) => done(['rejected', e]));
        """,
    ),
    dict(
        name="list_installations with discovery finds the Wine prefix's installations and stores them",
        script="""
          const trimmed = (p) => p.replace(/\/+$/, '');
          window.__varnwick.invoke('list_installations', {discover: true}).then((v) =>
            window.__varnwick.invoke('load_preferences', {}).then((p) => {
              const listed = v.installations.map((r) => trimmed(r.path));
              const stored = p.preferences.wowDirectories.map(trimmed);
              const want = [fixture.classic, fixture.retail, fixture.era];
              done(listed.length === 3 && want.every((w) => listed.includes(w)) &&
                   want.every((w) => stored.includes(w)) && stored.length === 3 &&
                   v.installations.every((r) => r.valid && r.available) &&
                   v.selectedPath === fixture.classic || [v, p.preferences]);
            }), (e) => done(['rejected', e]));
        """,
    ),
    dict(
        name="select_installation selects a listed installation",
        script="""
          window.__varnwick.invoke('select_installation', {path: fixture.retail}).then((v) =>
            done(v.selectedPath === fixture.retail && v.installations.length === 3 || v),
            (e) => done(['rejected', e]));
        """,
    ),
    dict(
        name="remove_installation removes the selected installation and clears the selection",
        script="""
          window.__varnwick.invoke('remove_installation', {path: fixture.retail + '/'}).then((v) =>
            done(v.selectedPath === null && v.installations.length === 2 &&
                 !v.installations.some((r) => r.path === fixture.retail) || v),
            (e) => done(['rejected', e]));
        """,
    ),
    dict(
        name="select_installation refuses an installation that is not listed",
        script="""
          window.__varnwick.invoke('select_installation', {path: fixture.retail}).then(
            (v) => done(['resolved', v]),
            (e) => done(e.code === 'UNAUTHORIZED_INSTALLATION' && e.messageKey === 'errors.invalidInstallation' || e));
        """,
    ),
    dict(
        name="add_installation refuses a relative path",
        invoke=("add_installation", {"path": "games/World of Warcraft/_retail_"}),
        expect=("reject", {"code": "INVALID_INSTALLATION", "messageKey": "errors.invalidInstallation"}),
    ),
    dict(
        name="add_installation refuses a folder that holds no installation and stores nothing",
        script="""
          window.__varnwick.invoke('add_installation', {path: fixture.empty, select: true}).then(
            (v) => done(['resolved', v]),
            (e) => window.__varnwick.invoke('list_installations', {discover: false}).then((v) =>
              done(e.code === 'INVALID_INSTALLATION' && e.messageKey === 'errors.invalidInstallation' &&
                   v.installations.length === 2 && v.selectedPath === null || [e, v])));
        """,
    ),
    dict(
        name="add_installation reads the edition from the launcher's .flavor.info",
        script="""
          window.__varnwick.invoke('add_installation', {path: fixture.custom}).then((v) => {
            const added = v.installations.find((r) => r.path === fixture.custom);
            done(added !== undefined && added.variant === 'classic_era' && added.valid || v);
          }, (e) => done(['rejected', e]));
        """,
    ),
    dict(
        name="add_installation refuses a select that is not a boolean",
        invoke=("add_installation", {"path": "/x", "select": "yes"}),
        expect=("reject", "invalid args `select` for command `add_installation`: "
                          "invalid type: string \"yes\", expected a boolean"),
    ),
]

# scan_installation on a fixture installation, with its events.
SCAN_CASES = [
    dict(
        name="scan_installation answers the inventory with progress and a succeeded outcome",
        script="""
          const events = [];
          const stops = ['operation-progress', 'operation-finished', 'operation-error'].map((name) =>
            window.__varnwick.listen(name, (p) => events.push([name, p])));
          const stop = () => stops.forEach((s) => s());
          window.__varnwick.invoke('add_installation', {path: fixture.root}).then(() =>
            window.__varnwick.invoke('scan_installation', {path: fixture.root, operationId: 'e2e-scan-1'}))
          .then((v) => {
            stop();
            const inv = v.inventory;
            const addon = inv.addons.find((a) => a.id === 'MyAddon');
            const toc = addon && addon.tocs[addon.activeToc];
            const config = inv.profiles.configurations.find((c) =>
              c.character === 'Hero' && c.savedVariables && c.addonIds.includes('MyAddon'));
            const progress = events.filter(([n]) => n === 'operation-progress').map(([, p]) => p);
            const finished = events.filter(([n]) => n === 'operation-finished').map(([, p]) => p);
            done(inv.installation.path === fixture.root && inv.complete === true && inv.fileCount === 152 &&
                 toc !== undefined && toc.title === 'My Addon' && config !== undefined &&
                 config.account === 'ACCOUNT' && config.realm === 'Realm' &&
                 progress.length >= 3 && progress.every((p) => p.operationId === 'e2e-scan-1' &&
                                                              p.stage === 'scan.enumerating') &&
                 progress[progress.length - 1].completedFiles === 152 &&
                 finished.length === 1 && finished[0].operationId === 'e2e-scan-1' &&
                 finished[0].status === 'succeeded' && events[events.length - 1][0] === 'operation-finished' &&
                 v.processStatus === 'running' || [v, events]);
          }, (e) => { stop(); done(['rejected', e, events]); });
        """,
    ),
    dict(
        name="scan_installation refuses an empty operation id",
        script="""
          window.__varnwick.invoke('scan_installation', {path: fixture.root, operationId: ''}).then(
            (v) => done(['resolved', v]),
            (e) => done(e.code === 'INVALID_OPERATION' && e.messageKey === 'errors.scanBusy' || e));
        """,
    ),
    dict(
        name="scan_installation refuses an operation id over 80 bytes",
        script="""
          window.__varnwick.invoke('scan_installation', {path: fixture.root, operationId: 'x'.repeat(81)}).then(
            (v) => done(['resolved', v]),
            (e) => done(e.code === 'INVALID_OPERATION' || e));
        """,
    ),
    dict(
        name="scan_installation refuses a folder that is not configured",
        invoke=("scan_installation", {"path": "/not/configured", "operationId": "e2e-scan-2"}),
        expect=("reject", {"code": "UNAUTHORIZED_INSTALLATION", "messageKey": "errors.invalidInstallation"}),
    ),
]

# The front-end shell in the real window, in order against one fresh data directory: start-up,
# the onboarding guard, theme and language, routes, and screenshots of the layout in both themes
# at the window's first and smallest sizes (kept in --artifacts).
SECTIONS = ["dashboard", "addons", "export", "import", "compare", "backups", "settings"]


def start_on_welcome(driver):
    page = shown(driver, "#/welcome")
    return (page["title"] == "Welcome to Varnwick" and page["sections"] is None and not page["themeButton"] and
            page["language"] == "EN" and page["theme"] == "dark" and page["scanStatus"]), page


def start_on_dashboard(driver):
    save_preferences(driver, onboardingCompleted=True, language="en", theme="dark")
    reload(driver)
    page = shown(driver, "#/dashboard")
    english = catalogue("en")
    return (page["title"] == "Dashboard" and page["sections"] == SECTIONS and page["themeButton"] and
            page["links"] == [english[f"nav.{s}"] for s in SECTIONS] and page["scanStatus"] and
            page["background"] == "rgb(16, 21, 29)"), page


def theme_button_switches_and_saves(driver):
    seen = []
    for want, background in [("light", "rgb(243, 240, 233)"), ("dark", "rgb(16, 21, 29)")]:
        label = driver.execute("return document.querySelector('[data-test=\"theme-button\"]')"
                               ".getAttribute('aria-label')")
        click(driver, '[data-test="theme-button"]')
        page = poll(f"the {want} theme", lambda: (lambda v: v if v and v["theme"] == want else None)(
            driver.execute(SHOWN_SCRIPT)), 10)
        stored = invoke(driver, "load_preferences", {})["preferences"]["theme"]
        seen.append((label, page["theme"], page["background"], stored))
    return seen == [("Light theme", "light", "rgb(243, 240, 233)", "light"),
                    ("Dark theme", "dark", "rgb(16, 21, 29)", "dark")], seen


def language_changes_every_text(driver):
    results = {}
    for language in ["es", "fr", "de", "en"]:
        save_preferences(driver, language=language)
        reload(driver)
        page = shown(driver, "#/dashboard")
        texts = driver.execute(VISIBLE_TEXTS_SCRIPT)
        own = set(catalogue(language).values())
        # Texts of the other languages that this one does not share: none may still show.
        foreign = set().union(*(set(catalogue(other).values()) for other in ["en", "es", "fr", "de"]
                                if other != language)) - own
        leftovers = sorted(t for t in texts if t in foreign)
        translated = [t for t in texts if t in own]
        nav = [catalogue(language)[f"nav.{s}"] for s in SECTIONS]
        results[language] = dict(code=page["language"], lang=page["lang"], leftovers=leftovers,
                                 sidebar=page["links"] == nav, translated=len(translated))
        screenshot(driver, f"shell-dashboard-dark-1180x800-{language}")
    ok = all(r["code"] == l.upper() and r["lang"] == l and not r["leftovers"] and r["sidebar"] and
             r["translated"] >= 10 for l, r in results.items())
    return ok, results


def unknown_route_ends_on_dashboard(driver):
    driver.s("POST", "/url", {"url": ORIGIN + "/#/no/such/route"})
    page = shown(driver, "#/dashboard")
    return page["title"] == "Dashboard", page


PAGE_SCRIPTS_SCRIPT = """
return [...document.querySelectorAll('script[src], link[rel="modulepreload"]')]
  .map((e) => new URL(e.src || e.href).pathname.split('/').pop().split('-')[0]);
"""


def views_load_on_first_visit(driver):
    """The page names only its main script; the import, compare and backups views are scripts of
    their own that the page fetches, under its policy, when they are first visited."""
    reload(driver)
    shown(driver, "#/dashboard")
    named = driver.execute(PAGE_SCRIPTS_SCRIPT)
    titles = []
    for section in ["import", "compare", "backups"]:
        click(driver, f'[data-section="{section}"]')
        titles.append(shown(driver, f"#/{section}")["title"])
    return named == ["index"] and titles == ["Import", "Compare", "Backups"], [named, titles]


def unreadable_preferences_show_a_warning(driver):
    """A preferences file that cannot be read: the defaults, the welcome view and the warning in
    the status area (without a retry: the native side answered)."""
    folder = invoke(driver, "load_preferences", {})["dataDirectory"]
    write(os.path.join(folder, "preferences.json"), '{"language": "de", "theme":')
    reload(driver)
    page = shown(driver, "#/welcome")
    warning = driver.execute("const w = document.querySelector('[data-test=\"preferences-warning\"]');"
                             "return w && {text: w.textContent.trim(), role: w.getAttribute('role'),"
                             "buttons: w.querySelectorAll('button').length}")
    screenshot(driver, "shell-warning-dark-1180x800")
    want = catalogue("en")["errors.corruptPreferences"]
    return (page["theme"] == "dark" and page["language"] == "EN" and warning is not None and
            warning == {"text": want, "role": "alert", "buttons": 0}), [page, warning]


def screenshots_of_the_shell(driver):
    """The shell in both themes, at the first window size and at the smallest, as a player sees it."""
    shots = {}
    try:
        for route, onboarded in [("#/welcome", False), ("#/dashboard", True), ("#/settings", True)]:
            for theme in ["dark", "light"]:
                save_preferences(driver, onboardingCompleted=onboarded, theme=theme, language="en")
                driver.s("POST", "/url", {"url": ORIGIN + "/" + route})
                reload(driver)
                for size in [(1180, 800), None]:
                    inner = set_window(driver, size)
                    page = shown(driver, route)
                    layout = driver.execute(LAYOUT_SCRIPT)
                    name = f"shell-{route[2:]}-{theme}-{inner[0]}x{inner[1]}"
                    shot = list(screenshot(driver, name))
                    sidebar = layout["sidebar"]
                    fits = layout["scrollWidth"] <= inner[0] and layout["header"] >= 82
                    if sidebar:  # a column of 220 pixels, or a wrapping row up to 760 pixels wide
                        fits &= (sidebar["direction"] == "column" and round(sidebar["width"]) == 220
                                 if inner[0] > 1000 else sidebar["direction"] == "row")
                    shots[name] = dict(ok=shot == inner and fits and page["theme"] == theme,
                                       shot=shot, layout=layout)
    finally:
        set_window(driver, (1180, 800))
    return all(s["ok"] for s in shots.values()) and len(shots) == 12, shots


SHELL_CASES = [
    dict(name="the page can make the random operation ids of long operations",
         script="""
           const ids = [crypto.randomUUID(), crypto.randomUUID()];
           done(ids.every((id) => /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(id)) &&
                ids[0] !== ids[1] || ids);
         """),
    dict(name="a fresh data directory starts on the welcome view, without sidebar or theme button",
         check=start_on_welcome),
    dict(name="once onboarding is completed, start-up lands on the dashboard with the whole shell",
         check=start_on_dashboard),
    dict(name="the theme button switches the theme and saves it", check=theme_button_switches_and_saves),
    dict(name="each language changes every visible text and the header code",
         check=language_changes_every_text),
    dict(name="an unknown route fragment ends on the dashboard", check=unknown_route_ends_on_dashboard),
    dict(name="the views fetched on their first visit load under the page's policy",
         check=views_load_on_first_visit),
    dict(name="preferences that cannot be read show the defaults and a warning",
         check=unreadable_preferences_show_a_warning),
    dict(name="screenshots at 1180 x 800 and at the smallest size, in both themes",
         check=screenshots_of_the_shell),
]


# The views on their fixture (views_fixture): from a fresh data directory through onboarding,
# then each view, with screenshots in both themes at the first and the smallest window size.
def addons_view_shows_the_fixture(driver, fixture):
    click(driver, '[data-section="addons"]')
    shown(driver, "#/addons")
    wait_text(driver, "the addon list", ["Atlas Maps", "Quartz Cast Bars"])
    rows = driver.execute("return [...document.querySelectorAll('[data-addon]')].map((r) => r.innerText.replace(/\\s+/g, ' '))")
    click(driver, '[data-addon="Atlas"] .addon-title')
    detail = wait_text(driver, "the detail", ["AtlasDB", "Atlas_Options", "declared dependency"])
    want = [["Atlas Maps", "Mira", "Group: Atlas", "3.2.1"], ["Atlas Options", "Group: Atlas", "3.2.1"],
            ["Quartz Cast Bars", "Nyx", "2.0"]]
    ok = len(rows) == 3 and all(all(w in r for w in ws) for r, ws in zip(rows, want))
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
    # Waiting for the button and then for the scan may each take up to 25 s in a slow build.
    driver.s("POST", "/timeouts", {"script": 60000})
    try:
        seen = driver.execute_async(SCAN_AND_CANCEL_SCRIPT, [fixture["era"]])
    finally:
        driver.s("POST", "/timeouts", {"script": 30000})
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
                    time.sleep(0.5)
                    layout = driver.execute(LAYOUT_SCRIPT)
                    shot_name = f"views-{name}-{theme}-{inner[0]}x{inner[1]}"
                    shot = list(screenshot(driver, shot_name))
                    shots[shot_name] = dict(ok=shot == inner and layout["scrollWidth"] <= inner[0] and
                                            page["theme"] == theme, shot=shot, layout=layout)
                    # What lies below the first screen, for whoever looks at the pictures.
                    if driver.execute("return document.documentElement.scrollHeight > innerHeight"):
                        driver.execute("window.scrollTo({top: document.documentElement.scrollHeight,"
                                       " behavior: 'instant'})")
                        time.sleep(0.3)
                        screenshot(driver, shot_name + "-end")
    finally:
        save_preferences(driver, onboardingCompleted=True, theme="dark", language="en")
        set_window(driver, (1180, 800))
    return all(s["ok"] for s in shots.values()) and len(shots) == 4 * len(VIEW_SHOTS), shots


VIEW_CASES = [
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
    dict(name="settings move the data directory", fixture=True, check=change_data_directory_from_settings),
]


# The export and import views on the views suite's two installations.
def export_view_lists_the_fixture(driver, fixture):
    """The selection panel offers the installation's groups, addons, accounts, profiles and files."""
    open_route(driver, "#/export", "dark")
    scan_over(driver)
    press(driver, '[data-mode="selective"]')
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
                press(driver, '[data-mode="selective"]')
                time.sleep(0.4)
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
    press(driver, '[data-mode="selective"]')
    poll("the selection panel", lambda: driver.execute(
        "return document.querySelector('[data-test=\"export-groups\"] input') && true || null"))
    tick_label(driver, '[data-test="export-groups"]', "Atlas (2)")
    tick_label(driver, '[data-test="export-profiles"]', "ALICE / Silvermoon / Hero")
    # The save dialog opens on the suggested name; Return takes it.
    title = catalogue("en")["export.destinationPath"]
    display = XDisplay(RUN["display"])
    press(driver, '[data-test="export-destination"] .browse-path button')
    display.press(poll("the save dialog", lambda: display.viewable_window(title)), "Return")
    destination = poll("the picked destination", lambda: value_of(
        driver, '[data-test="export-destination-path"] input') or None)
    driver.execute(BANNER_WATCH_SCRIPT, [None])
    press(driver, '[data-test="export-review"]')
    tiles = poll("the summary", lambda: driver.execute(
        "const t = [...document.querySelectorAll('.export-preview .summary-tiles strong')].map((e) => e.textContent);"
        "return t.length === 3 ? t : null"))
    shots = {}
    both_themes(driver, "export-preview", shots)
    tick_label(driver, '.export-preview', catalogue("en")["export.privacy"])
    press(driver, '[data-test="export-create"]')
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
    press(driver, '[data-mode="selective"]')
    poll("the selection panel", lambda: driver.execute(
        "return document.querySelector('[data-test=\"export-addons\"] input') && true || null"))
    tick_label(driver, '[data-test="export-addons"]', "Big")
    destination = os.path.join(fixture["out"], "cancelled.varnwick")
    poll("the destination field enabled", lambda: driver.execute(
        "const e = document.querySelector('[data-test=\"export-destination-path\"] input'); return e && !e.disabled || null"))
    driver.execute("const e = document.querySelector('[data-test=\"export-destination-path\"] input');"
                   "e.value = arguments[0]; e.dispatchEvent(new Event('input'));", [destination])
    press(driver, '[data-test="export-review"]')
    poll("the summary", lambda: driver.execute("return document.querySelector('.export-preview') && true || null"))
    tick_label(driver, '.export-preview', catalogue("en")["export.privacy"])
    driver.execute(BANNER_WATCH_SCRIPT, ["Preparing selection…"])
    press(driver, '[data-test="export-create"]')
    text = wait_text(driver, "the cancelled text", [catalogue("en")["export.cancelled"]], 60)
    banner = driver.execute("return window.__e2eBanner")
    time.sleep(1)  # the banner is scrolled to smoothly
    in_view = driver.execute("const r = document.querySelector('.export-status').getBoundingClientRect();"
                             "return r.top >= 0 && r.bottom <= innerHeight")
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


START_BROWSE_SCRIPT = """
const [request] = arguments;
window.__e2e_browse = null;
window.__varnwick.invoke('browse_path', {request}).then(
  (value) => { window.__e2e_browse = {outcome: 'resolve', value}; },
  (value) => { window.__e2e_browse = {outcome: 'reject', value}; });
"""


def answer_dialog(driver, request, key):
    """Calls browse_path with `request` (its title must be unique to the case), waits for the
    dialog to show on the display, presses `key` in it and returns the call's outcome as
    {outcome, value}."""
    display = XDisplay(RUN["display"])
    driver.execute(START_BROWSE_SCRIPT, [request])
    window = poll(f"the dialog {request['title']!r}", lambda: display.viewable_window(request["title"]))
    display.press(window, key)
    return poll("the answer of browse_path", lambda: driver.execute("return window.__e2e_browse"))


def archive_fixture():
    """A folder holding a note and one archive, the first file in name order being the note;
    answers the archive's path."""
    folder = fixture_dir("archives")
    for name in ["a note.txt", "b backup.VarnWick"]:
        with open(os.path.join(folder, name), "w") as f:
            f.write("x")
    return os.path.join(folder, "b backup.VarnWick")


def expect_dialog(request, key, want):
    """A check: the dialog of `request` answered by `key` gives `want`. Request and answer may be
    functions, for those that name fixture folders."""
    def check(driver):
        got = answer_dialog(driver, request() if callable(request) else request, key)
        expected = want() if callable(want) else want
        return got == expected, got
    return check


MANY_PICKERS_SCRIPT = """
const [count, done] = arguments;
window.__e2e_many = [];
for (let i = 0; i < count; i++) {
  window.__varnwick.invoke('browse_path', {request: {kind: 'folder', title: 'e2e many', current: ''}}).then(
    (value) => window.__e2e_many.push({outcome: 'resolve', value}),
    (value) => window.__e2e_many.push({outcome: 'reject', value}));
}
const late = new Promise((resolve) => setTimeout(() => resolve('no answer within 10 s'), 10000));
Promise.race([window.__varnwick.invoke('load_preferences', {}), late]).then(
  (v) => done(typeof v === 'object' && v !== null && 'preferences' in v || v),
  (e) => done(['rejected', e]));
"""


def many_pickers(driver, count=70):
    """Page script asks for `count` pickers at once; load_preferences must still be answered while
    they wait. Then each picker is cancelled as it shows, and every one must answer null."""
    answered = driver.execute_async(MANY_PICKERS_SCRIPT, [count])
    display = XDisplay(RUN["display"])
    end = time.monotonic() + 120
    outcomes = []
    while time.monotonic() < end:
        outcomes = driver.execute("return window.__e2e_many")
        if len(outcomes) == count:
            break
        window = display.viewable_window("e2e many")
        if window:
            display.press(window, "Escape")
        time.sleep(0.05)
    all_null = len(outcomes) == count and all(o == {"outcome": "resolve", "value": None} for o in outcomes)
    return answered is True and all_null, {"load_preferences": answered, "answers": len(outcomes),
                                           "not_null": [o for o in outcomes if o.get("value") is not None][:3]}


# browse_path through the real window and the desktop's real dialogs.
DIALOG_CASES = [
    dict(
        name="a request with a kind in capitals is refused and opens no dialog",
        invoke=("browse_path", {"request": {"kind": "Folder", "title": "t", "current": ""}}),
        expect=("reject", "invalid args `request` for command `browse_path`: unknown variant `Folder`, "
                          "expected one of `folder`, `open_archive`, `save_archive`, `profile`"),
    ),
    dict(
        name="texts too long for the desktop are refused before any dialog opens",
        script="""
          const big = 'x'.repeat(17 * 1024 * 1024);
          const requests = [
            {kind: 'folder', title: big, current: ''},
            {kind: 'save_archive', title: 'e2e long', current: '/tmp/' + big},
            {kind: 'profile', title: 'e2e long', current: '', installation: '/tmp/' + big,
             sourceProfile: 'WTF/Account/A'},
          ];
          Promise.all(requests.map((request) => window.__varnwick.invoke('browse_path', {request}).then(
            (v) => ['resolved', v], (e) => e)))
          .then((errors) => window.__varnwick.invoke('cancel_scan', {operationId: 'x'}).then((v) =>
            done(v === null && JSON.stringify(errors) === JSON.stringify([
              'invalid args `request` for command `browse_path`: `title` is longer than 1024 bytes',
              'invalid args `request` for command `browse_path`: `current` is longer than 4096 bytes',
              'invalid args `request` for command `browse_path`: `installation` is longer than 4096 bytes',
            ]) || errors.map((e) => typeof e === 'string' ? e.slice(0, 200) : e))));
        """,
    ),
    dict(
        name="a cancelled folder dialog answers null",
        check=expect_dialog({"kind": "folder", "title": "e2e cancel folder", "current": "/"},
                            "Escape", {"outcome": "resolve", "value": None}),
    ),
    dict(
        name="a folder dialog starts in the folder of the field and answers the chosen folder",
        check=expect_dialog(lambda: {"kind": "folder", "title": "e2e choose folder",
                                     "current": "  " + fixture_dir("empty folder") + " "},
                            "Return",
                            lambda: {"outcome": "resolve", "value": fixture_dir("empty folder")}),
    ),
    dict(
        name="a save dialog proposes the field's file name and the answer gains the archive extension",
        check=expect_dialog(lambda: {"kind": "save_archive", "title": "e2e save archive",
                                     "current": os.path.join(fixture_dir("exports"), "backup")},
                            "Return",
                            lambda: {"outcome": "resolve",
                                     "value": os.path.join(fixture_dir("exports"), "backup.varnwick")}),
    ),
    dict(
        name="an open dialog shows only archives, whatever the letter case of their extension",
        check=expect_dialog(lambda: {"kind": "open_archive", "title": "e2e open archive",
                                     "current": archive_fixture()},
                            "Return",
                            lambda: {"outcome": "resolve", "value": archive_fixture()}),
    ),
    dict(
        name="a profile chosen without a source profile is a dialog error",
        check=expect_dialog(lambda: {"kind": "profile", "title": "e2e profile",
                                     "current": "",
                                     "installation": os.path.dirname(os.path.dirname(
                                         fixture_dir("install", "WTF", "Account")))},
                            "Return",
                            {"outcome": "reject", "value": {"code": "FILE_DIALOG",
                                                            "messageKey": "browse.error"}}),
    ),
    dict(
        name="seventy pickers from page script leave the other commands answered",
        check=many_pickers,
    ),
]

def many_installations(count):
    """`count` installation folders below the run's own folder."""
    return [make_installation(fixture_dir("many", f"game {i:02}")) for i in range(count)]


SAVE_LOOP_SCRIPT = """
const [count, done] = arguments;
const preferences = {language: 'de', theme: 'light', onboardingCompleted: true};
const end = Date.now() + 20000;
let saves = 0;
const next = () => window.__varnwick.invoke('save_preferences', {preferences}).then((v) => {
  saves++;
  const listed = v.preferences.wowDirectories.length;
  if (listed >= count || Date.now() > end) done({saves, listed});
  else next();
}, (e) => done(['rejected', e]));
next();
"""

ADD_ALL_SCRIPT = """
const [paths, done] = arguments;
const answers = [];
const next = (i) => i === paths.length ? done(answers) :
  window.__varnwick.invoke('add_installation', {path: paths[i]}).then(
    (v) => { answers.push(v.installations.length); next(i + 1); },
    (e) => { answers.push(['rejected', e]); next(i + 1); });
next(0);
"""


def two_programs(driver, count=40):
    """A second program on the same data directory adds `count` installations while this one
    saves its settings in a loop; every addition must be in the stored list at the end."""
    paths = many_installations(count)
    other = second_program("second")
    results = {}

    def run(name, d, script, args):
        try:
            results[name] = d.execute_async(script, args)
        except Exception as e:
            results[name] = f"error: {e}"

    try:
        threads = [threading.Thread(target=run, args=("saves", driver, SAVE_LOOP_SCRIPT, [count])),
                   threading.Thread(target=run, args=("adds", other.driver, ADD_ALL_SCRIPT, [paths]))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        other.stop()
    with open(os.path.join(RUN["data_dir"], "preferences.json"), encoding="utf-8") as f:
        stored = json.load(f)
    lost = [p for p in paths if p not in stored["wowDirectories"]]
    adds = results.get("adds")
    ok = (not lost and isinstance(results.get("saves"), dict) and isinstance(adds, list) and
          len(adds) == count and all(isinstance(n, int) for n in adds))
    return ok, {"lost": len(lost), "saves": results.get("saves"), "adds": adds if not ok else len(adds)}


def rerun_isolated():
    """Runs this script again in network and mount namespaces of its own; answers its exit code."""
    command = ["unshare", "--net", "--mount"]
    if os.geteuid() != 0:
        command.append("--map-root-user")
    env = dict(os.environ, VARNWICK_E2E_ISOLATED="1")
    try:
        return subprocess.call(command + [sys.executable, os.path.abspath(__file__)] + sys.argv[1:], env=env)
    except OSError as e:
        print(f"e2e: cannot isolate the network: {e}", file=sys.stderr)
        return 1


def reaches_nothing(script, want, then=None):
    """A check: `script` (an async page script) runs, then `then` (WebDriver calls) when given, a
    moment passes, and the listener must have heard nothing while want(the values) holds."""
    def check(driver):
        RUN["listener"].take()
        got = [driver.execute_async(script, [])]
        if then:
            got.append(then(driver))
        time.sleep(1.5)
        heard = RUN["listener"].take()
        return not heard and want(*got), {"page": got, "heard": heard}
    return check


FETCH_SCRIPT = """
const done = arguments[arguments.length - 1];
const refused = [];
document.addEventListener('securitypolicyviolation', (e) => refused.push(e.blockedURI));
const tries = [
  fetch('http://ipc.localhost/x'),
  fetch('http://ipc.localhost/y', {method: 'POST', body: 'data', mode: 'no-cors'}),
  fetch('http://127.0.0.1/z'),
];
navigator.sendBeacon('http://ipc.localhost/beacon', 'data');
Promise.all(tries.map((p) => p.then(() => 'answered', () => 'refused')))
  .then((outcomes) => setTimeout(() => done({outcomes, refused}), 300));
"""

PRECONNECT_SCRIPT = """
const done = arguments[arguments.length - 1];
const before = location.href;
const targets = ['http://127.0.0.1/', 'https://127.0.0.1/', 'http://[::1]/', 'http://ipc.localhost/',
                 'https://varnwick-e2e.test/', 'http://prefetch.varnwick-e2e.test/'];
for (const href of targets) {
  for (const rel of ['preconnect', 'dns-prefetch']) {
    const link = document.createElement('link');
    link.rel = rel;
    link.href = href;
    document.head.appendChild(link);
  }
}
for (const href of targets) {
  const a = document.createElement('a');
  a.href = href + 'clicked';
  a.ping = 'http://127.0.0.1/ping';
  a.textContent = href;
  a.className = 'e2e-outside';
  a.style.cssText = 'display: block; position: relative; z-index: 10000; background: white';
  document.body.prepend(a);
}
setTimeout(() => done(location.href === before || location.href), 300);
"""

OUTSIDE_LINKS_GONE_SCRIPT = """
const before = arguments[0];
document.querySelectorAll('.e2e-outside').forEach((a) => a.remove());
return location.href === before;
"""


def click_outside_links(driver):
    """Clicks each link PRECONNECT_SCRIPT added with the pointer, as a user would."""
    before = driver.execute("return location.href")
    found = driver.s("POST", "/elements", {"using": "css selector", "value": ".e2e-outside"})
    for element in found:
        element_id = next(iter(element.values()))
        driver.s("POST", f"/element/{element_id}/click", {})
    time.sleep(0.5)
    return driver.execute(OUTSIDE_LINKS_GONE_SCRIPT, [before])

# What page script could reach beyond the window, run in a network namespace of the suite's own
# with listeners on the loopback addresses (see isolate_network).
NETWORK_CASES = [
    dict(
        name="page script reaches no loopback service through the policy",
        check=reaches_nothing(FETCH_SCRIPT, lambda got: isinstance(got, dict) and
                              all(o == "refused" for o in got["outcomes"]) and
                              any(u.startswith("http://ipc.localhost") for u in got["refused"])),
    ),
    dict(
        name="preconnects, prefetched names and refused links open no connection and ask no resolver",
        check=reaches_nothing(PRECONNECT_SCRIPT, lambda added, clicked: added is True and clicked is True,
                              then=click_outside_links),
    ),
]
ISOLATED_SUITES = {"network"}

def read_log_without_data_directory(driver):
    # The page loads the preferences as it starts, which makes the data directory: take it away.
    folder = invoke(driver, "load_preferences", {})["dataDirectory"]
    shutil.rmtree(folder)
    got = driver.execute_async(INVOKE_SCRIPT, ["read_technical_log", {}])
    want = {"outcome": "reject", "value": {"code": "IMPORT_FAILED", "messageKey": "import.io", "context": "OS 2"}}
    return got == want, got


TECHNICAL_LOG_CASES = [
    dict(
        name="read_technical_log before the data directory exists is the path guard's error",
        check=lambda d: read_log_without_data_directory(d),
    ),
    dict(
        name="read_technical_log in a new data directory answers the default level and no entries",
        script="""
          window.__varnwick.invoke('load_preferences', {}).then(() =>
            window.__varnwick.invoke('read_technical_log', {})).then((log) =>
              done(JSON.stringify(log) === '{"level":"errors","entries":[]}' || log),
            (e) => done(['rejected', e]));
        """,
    ),
    dict(
        name="a failed scan is recorded at the default level, without a path",
        script="""
          window.__varnwick.invoke('scan_installation', {path: '/no/such/game', operationId: 'e2e-log-1'})
          .then((v) => done(['resolved', v]), (e) =>
            window.__varnwick.invoke('read_technical_log', {}).then((log) => {
              const entry = log.entries[log.entries.length - 1];
              done(e.code === 'UNAUTHORIZED_INSTALLATION' && log.entries.length === 1 &&
                   entry.operation === 'scan' && entry.outcome === 'failed' &&
                   entry.code === 'UNAUTHORIZED_INSTALLATION' && entry.durationMs === null &&
                   !JSON.stringify(log).includes('/no/such/game') || [e, log]);
            }, (e2) => done(['read rejected', e2])));
        """,
    ),
    dict(
        name="set_technical_log_level stores the level that read_technical_log answers",
        script="""
          window.__varnwick.invoke('set_technical_log_level', {level: 'detailed'}).then((v) =>
            window.__varnwick.invoke('read_technical_log', {}).then((log) =>
              done(v === null && log.level === 'detailed' || [v, log])),
          (e) => done(['rejected', e]));
        """,
    ),
    dict(
        name="arguments cut at a NUL or a lone surrogate are refused whole and set no level",
        script="""
          // Page script that replaces JSON.stringify hands the bridge any text as the arguments.
          const texts = ['{"level":"off"}\\u0000GARBAGE', '{"level":"off"}\\udfffGARBAGE',
                         '{"level":"off"}\\udfff'];
          const stringify = JSON.stringify;
          const calls = texts.map((text) => {
            JSON.stringify = () => text;
            try {
              return window.__varnwick.invoke('set_technical_log_level', {});
            } finally {
              JSON.stringify = stringify;
            }
          });
          Promise.all(calls.map((p) => p.then((v) => ['resolved', v], (e) => e)))
          .then((errors) => window.__varnwick.invoke('read_technical_log', {}).then((log) =>
            done(errors.every((e) => typeof e === 'string' &&
                              e.startsWith('invalid args for command `set_technical_log_level`: ')) &&
                 log.level === 'detailed' || [errors, log])));
        """,
    ),
    dict(
        name="command names cut at a lone surrogate name no command and change nothing",
        script="""
          const names = ['set_technical_log_level\\udfff!', 'load_preferences\\ud800zzz'];
          Promise.all(names.map((n) => window.__varnwick.invoke(n, {level: 'off'}).then(
            (v) => ['resolved', n, v], (e) => e === 'Command ' + n + ' not found' || e)))
          .then((r) => window.__varnwick.invoke('read_technical_log', {}).then((log) =>
            done(r.every((x) => x === true) && log.level === 'detailed' || [r, log])));
        """,
    ),
    dict(
        name="set_technical_log_level refuses a level in another case as an argument error",
        invoke=("set_technical_log_level", {"level": "Detailed"}),
        expect=("reject", "invalid args `level` for command `set_technical_log_level`: unknown variant "
                          "`Detailed`, expected one of `off`, `errors`, `standard`, `detailed`"),
    ),
    dict(
        name="clear_technical_log without confirmation is refused and keeps the entries",
        script="""
          window.__varnwick.invoke('clear_technical_log', {confirmed: false}).then((v) => done(['resolved', v]),
            (e) => window.__varnwick.invoke('read_technical_log', {}).then((log) =>
              done(e.code === 'CONFIRM_LOG_CLEAR' && e.messageKey === 'logs.confirmClear' &&
                   log.entries.length === 1 || [e, log])));
        """,
    ),
    dict(
        name="clear_technical_log with confirmation empties the log and keeps the level",
        script="""
          window.__varnwick.invoke('clear_technical_log', {confirmed: true}).then((v) =>
            window.__varnwick.invoke('read_technical_log', {}).then((log) =>
              done(v === null && log.entries.length === 0 && log.level === 'detailed' || [v, log])),
          (e) => done(['rejected', e]));
        """,
    ),
]


def recovery_restores_the_files(driver):
    """recover_import with confirmation: one progress report, null, the files as before the
    import, the created folders gone, and nothing pending."""
    fixture = RECOVERY["fixture"]
    got = driver.execute_async("""
      const [id, done] = arguments;
      const events = [];
      const stops = ['operation-progress', 'operation-finished', 'operation-error'].map((name) =>
        window.__varnwick.listen(name, (p) => events.push([name, p])));
      window.__varnwick.invoke('recover_import', {request: {id, operationId: 'e2e-recover-2', confirmed: true}})
        .then((v) => window.__varnwick.invoke('import_recoveries', {}).then((list) => {
          stops.forEach((s) => s());
          done({value: v, list, events});
        }), (e) => { stops.forEach((s) => s()); done({rejected: e, events}); });
    """, [fixture["id"]])
    progress = [p for name, p in got.get("events", []) if name == "operation-progress"]
    root = fixture["root"]
    with open(os.path.join(root, "WTF/Config.wtf"), encoding="utf-8") as f:
        config = f.read()
    ok = (got.get("value", "missing") is None and got.get("list") == [] and
          progress == [{"operationId": "e2e-recover-2", "stage": "import.rollingBack", "completedBytes": 0,
                        "totalBytes": 0, "completedFiles": 0, "totalFiles": 0, "cancellable": False}] and
          config == fixture["old"] and not os.path.exists(os.path.join(root, "WTF/Account/NEW")) and
          sorted(os.listdir(os.path.join(root, "WTF"))) == ["Account", "Config.wtf"])
    return ok, dict(got=got, config=config, wtf=sorted(os.listdir(os.path.join(root, "WTF"))))


# The recovery commands in order against a data directory that holds one interrupted import.
RECOVERY_CASES = [
    dict(
        name="import_recoveries lists the interrupted import with its keys in order",
        script="""
          window.__varnwick.invoke('import_recoveries', {}).then((list) => {
            const keys = list.length === 1 && Object.keys(list[0]).join(',');
            done(keys === 'id,root,createdMs,fileCount,status,files' && list[0].id === fixture.id &&
                 list[0].root === fixture.root && list[0].createdMs === 1700000000000 &&
                 list[0].fileCount === 2 && list[0].status === 'committing' &&
                 JSON.stringify(list[0].files) === JSON.stringify(fixture.files) || list);
          }, (e) => done(['rejected', e]));
        """,
    ),
    dict(
        name="recover_import of an installation that is not configured is refused",
        script="""
          window.__varnwick.invoke('recover_import', {request: {id: fixture.id, operationId: 'e2e-recover-0',
                                                                confirmed: true}}).then(
            (v) => done(['resolved', v]),
            (e) => done(e.code === 'UNAUTHORIZED_INSTALLATION' && e.messageKey === 'errors.invalidInstallation' || e));
        """,
    ),
    dict(
        name="recover_import without confirmation is refused and the operation stays pending",
        script="""
          window.__varnwick.invoke('add_installation', {path: fixture.root}).then(() =>
            window.__varnwick.invoke('recover_import', {request: {id: fixture.id, operationId: 'e2e-recover-1',
                                                                  confirmed: false}}))
          .then((v) => done(['resolved', v]),
            (e) => window.__varnwick.invoke('import_recoveries', {}).then((list) =>
              done(e.code === 'IMPORT_FAILED' && e.messageKey === 'import.confirmRequired' &&
                   list.length === 1 || [e, list])));
        """,
    ),
    dict(
        name="recover_import with confirmation brings the files back and empties the list",
        check=recovery_restores_the_files,
    ),
    dict(
        name="recover_import of an operation no longer pending is refused",
        script="""
          window.__varnwick.invoke('recover_import', {request: {id: fixture.id, operationId: 'e2e-recover-3',
                                                                confirmed: true}}).then(
            (v) => done(['resolved', v]),
            (e) => done(e.code === 'RECOVERY_INVALID' && e.messageKey === 'import.recoveryInvalid' || e));
        """,
    ),
    dict(
        name="recover_import with an unknown key is refused by the bridge with a text",
        script="""
          window.__varnwick.invoke('recover_import', {request: {id: fixture.id, operationId: 'e2e-recover-4',
                                                                confirmed: true, extra: 1}}).then(
            (v) => done(['resolved', v]),
            (e) => done(typeof e === 'string' && e.includes('unknown field `extra`') || e));
        """,
    ),
]


# The export commands in the real window, in order against one fresh data directory: an
# installation in a fake Wine prefix, exported in each mode, each archive checked by the
# independent golden script; the game client running; bad requests and destinations; a cancel;
# an export history that is damaged; the technical log's entries.
EXPORT = {}


def export_fixture(home):
    """An installation in a Wine prefix's program folder with three addons (one large enough for a
    cancel to land mid-export), two accounts with characters, a folder for the archives and a
    proc file system in which a case may start a game client."""
    prefix = wine_prefix(os.path.join(home, "wine prefix"))
    root = make_installation(os.path.join(prefix, "drive_c/Program Files (x86)/World of Warcraft/_retail_"))
    addons = os.path.join(root, "Interface/AddOns")
    write(os.path.join(addons, "MyAddon/MyAddon.toc"),
          "## Interface: 110002\n## Title: My Addon\n## SavedVariables: MyAddonDB\nMyAddon.lua\n")
    write(os.path.join(addons, "MyAddon/MyAddon.lua"), "print('mine')\n")
    write(os.path.join(addons, "MyAddon/media/notes.txt"), "n" * 300)
    write(os.path.join(addons, "Other/Other.toc"), "## Interface: 110002\n## Title: Other\nOther.lua\n")
    write(os.path.join(addons, "Other/Other.lua"), "print('other')\n")
    write(os.path.join(addons, "Big/Big.toc"), "## Interface: 110002\n## Title: Big\n")
    with open(os.path.join(addons, "Big/big.bin"), "wb") as f:
        f.write(os.urandom(24 << 20))
    account = os.path.join(root, "WTF/Account/ACCOUNT")
    write(os.path.join(account, "SavedVariables/MyAddon.lua"), "MyAddonDB = {}\n")
    write(os.path.join(account, "Realm/Hero/SavedVariables/MyAddon.lua"), "MyAddonDB = {hero = 1}\n")
    write(os.path.join(account, "Realm/Alt/SavedVariables/Other.lua"), "OtherDB = {}\n")
    write(os.path.join(root, "WTF/Account/SECOND/SavedVariables/Other.lua"), "OtherDB = {second = 1}\n")
    out = os.path.join(home, "exports")
    os.makedirs(out)
    proc = quiet_proc(home)
    EXPORT.update(root=root, out=out, proc=proc, home=home)
    return {"WINEPREFIX": prefix, "VARNWICK_AUTOMATION_PROC_ROOT": proc}, dict(root=root, out=out)


def files_below(root, *tops):
    paths = []
    for top in tops:
        for folder, _, names in os.walk(os.path.join(root, top)):
            for name in names:
                paths.append(os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/"))
    return sorted(paths, key=lambda p: p.encode("utf-8"))


def golden(archive):
    done = subprocess.run([sys.executable, GOLDEN_CHECK, archive, EXPORT["root"]], capture_output=True, text=True)
    return done.returncode, (done.stdout + done.stderr).strip()


def prepare(driver, selection, destination, operation_id="e2e-prepare"):
    return call(driver, "prepare_export", {"request": {"path": EXPORT["root"], "destination": destination,
                                                       "selection": selection, "operationId": operation_id}})


def run(driver, plan_id, operation_id="e2e-run", privacy=True, running=False):
    return call(driver, "run_export", {"request": {"planId": plan_id, "operationId": operation_id,
                                                   "privacyAcknowledged": privacy,
                                                   "wowRunningAcknowledged": running}})


def export_set_up(driver):
    invoke(driver, "add_installation", {"path": EXPORT["root"]})
    invoke(driver, "set_technical_log_level", {"level": "detailed"})
    EXPORT["data_dir"] = invoke(driver, "load_preferences", {})["dataDirectory"]
    defaults = invoke(driver, "export_defaults", None)
    pattern = re.escape(EXPORT["data_dir"].rstrip("/")) + r"/Varnwick-[1-9][0-9]*\.varnwick"
    return defaults["lastExport"] is None and re.fullmatch(pattern, defaults["suggestedPath"]) is not None, defaults


def exports_in(name, selection, expected):
    """A check: `selection` prepared and run into a new archive `name`, which the golden script
    verifies and whose entries are exactly `expected(root)`; export_defaults then names it, and
    the spent plan id is refused."""
    def check(driver):
        destination = os.path.join(EXPORT["out"], name)
        take_events(driver)
        outcome, preview = prepare(driver, selection, destination)
        if outcome != "resolve":
            return False, ["prepare", preview]
        prepare_events = take_events(driver)
        outcome, result = run(driver, preview["planId"])
        if outcome != "resolve":
            return False, ["run", result]
        run_events = take_events(driver)
        want = expected(EXPORT["root"])
        code, said = golden(destination)
        listed = manifest_paths(destination)
        archive = result["archive"]
        _, defaults = call(driver, "export_defaults", None)
        _, again = run(driver, preview["planId"], "e2e-run-again")
        stages = {p["stage"] for n, p in run_events if n == "operation-progress"}
        finished = [p for n, p in prepare_events + run_events if n == "operation-finished"]
        ok = (code == 0 and said == f"ok {len(want)} {archive['manifestHash']}" and listed == want and
              preview["summary"]["fileCount"] == len(want) == archive["fileCount"] and
              preview["summary"]["mode"] == selection["mode"] and preview["processStatus"] == "not_running" and
              archive["path"] == destination and result["historyRecorded"] is True and
              result["warningKeys"] == [] and os.path.isfile(destination) and
              "export.verifying" in stages and
              [f["status"] for f in finished] == ["succeeded", "succeeded"] and
              not any(n == "operation-error" for n, _ in prepare_events + run_events) and
              defaults["lastExport"] is not None and defaults["lastExport"]["destination"] == destination and
              defaults["lastExport"]["manifestHash"] == archive["manifestHash"] and
              defaults["lastExport"]["mode"] == selection["mode"] and
              again == {"code": "INVALID_PLAN", "messageKey": "export.invalidPlan"} and
              not [n for n in os.listdir(EXPORT["out"]) if n.endswith(".partial")])
        return ok, dict(golden=[code, said], listed=listed, want=want, preview=preview, result=result,
                        defaults=defaults, again=again, stages=sorted(stages), finished=finished)
    return check


def with_game_client(driver):
    """A Wine game client of the installation runs: refused without the acknowledgement, the
    plan kept; the same plan id with it exports and warns."""
    client = game_client(EXPORT["proc"], EXPORT["root"])
    destination = os.path.join(EXPORT["out"], "while running.varnwick")
    try:
        _, preview = prepare(driver, {"mode": "selective", "addonIds": ["Other"]}, destination)
        refused = run(driver, preview.get("planId"))
        exists_after_refusal = os.path.exists(destination)
        acknowledged = run(driver, preview.get("planId"), running=True)
    finally:
        shutil.rmtree(client)
    ok = (preview.get("processStatus") == "running" and
          refused == ("reject", {"code": "WOW_RUNNING", "messageKey": "export.runningConfirm"}) and
          not exists_after_refusal and acknowledged[0] == "resolve" and
          acknowledged[1]["warningKeys"] == ["export.runningWarning"] and os.path.isfile(destination))
    return ok, [preview, refused, acknowledged]


def bad_requests(driver):
    """Malformed requests are the bridge's refusal texts; refused destinations write nothing."""
    out, root = EXPORT["out"], EXPORT["root"]
    before = sorted(os.listdir(out))
    linked = os.path.join(EXPORT["home"], "linked exports")
    os.symlink(out, linked)
    os.symlink(os.path.join(out, "elsewhere.varnwick"), os.path.join(out, "a link.varnwick"))
    write(os.path.join(out, "taken.varnwick"), "x")
    before = sorted(os.listdir(out))
    full = {"mode": "full"}
    prefix = "invalid args `request` for command `prepare_export`: "
    cases = [
        (lambda: prepare(driver, {"mode": "full", "extra": 1}, os.path.join(out, "x.varnwick")),
         ("reject", prefix + "unknown field `extra`, expected one of `mode`, `addonIds`, `groupIds`, "
                             "`configurationPaths`, `accounts`, `profiles`, `includeAssociated`, `includeShared`")),
        (lambda: prepare(driver, {"mode": "selective", "addonIds": None}, os.path.join(out, "x.varnwick")),
         ("reject", prefix + "invalid type: null, expected a sequence")),
        (lambda: prepare(driver, {"mode": "selective", "profiles": [None]}, os.path.join(out, "x.varnwick")),
         ("reject", prefix + "invalid type: null, expected struct ProfileTarget")),
        (lambda: prepare(driver, {"mode": "everything"}, os.path.join(out, "x.varnwick")),
         ("reject", prefix + "unknown variant `everything`, expected one of `full`, `selective`, `inventory`")),
        (lambda: call(driver, "run_export", {"request": {"planId": "1-0", "operationId": "x",
                                                          "privacyAcknowledged": True}}),
         ("reject", "invalid args `request` for command `run_export`: missing field `wowRunningAcknowledged`")),
        (lambda: run(driver, "1-0", privacy=False), ("reject", {"code": "EXPORT_PRIVACY",
                                                                "messageKey": "export.privacy"})),
        (lambda: run(driver, "1-0"), ("reject", {"code": "INVALID_PLAN", "messageKey": "export.invalidPlan"})),
    ]
    destination_error = ("reject", {"code": "EXPORT_DESTINATION", "messageKey": "export.destination"})
    inside_game = ("reject", {"code": "EXPORT_INSIDE_GAME", "messageKey": "export.insideGame"})
    for destination, want in [
        ("exports/relative.varnwick", destination_error),
        (os.path.join(out, "no extension"), destination_error),
        (os.path.join(out, "archive.zip"), destination_error),
        (os.path.join(out, ".varnwick"), destination_error),
        (os.path.join(out, "taken.varnwick"), destination_error),
        (os.path.join(out, "a link.varnwick"), destination_error),
        (os.path.join(linked, "under a link.varnwick"), destination_error),
        (os.path.join(root, "WTF/inside.varnwick"), inside_game),
        (os.path.join(root, "Interface/../WTF/./second spelling.varnwick"), inside_game),
    ]:
        cases.append((lambda d=destination: prepare(driver, full, d), want))
    got = [c() for c, _ in cases]
    wrong = [[g, w] for g, (_, w) in zip(got, cases) if list(g) != list(w)]
    after = sorted(os.listdir(out))
    # A letter case of the extension's own is accepted.
    upper = prepare(driver, full, os.path.join(out, "Upper.VARNWICK"))
    os.remove(os.path.join(out, "taken.varnwick"))
    os.remove(os.path.join(out, "a link.varnwick"))
    os.remove(linked)
    return not wrong and after == before and upper[0] == "resolve", dict(wrong=wrong, before=before, after=after,
                                                                         upper=upper)


CANCEL_SCRIPT = """
const [planId, done] = arguments;
const id = 'e2e-export-cancel';
const events = [];
let asked = false;
const stops = ['operation-progress', 'operation-finished', 'operation-error'].map((name) =>
  window.__varnwick.listen(name, (p) => {
    if (p.operationId !== id) return;
    events.push([name, p]);
    if (name === 'operation-progress' && !asked) {
      asked = true;
      window.__varnwick.invoke('cancel_scan', {operationId: id});
    }
  }));
const stop = () => stops.forEach((s) => s());
window.__varnwick.invoke('run_export', {request: {planId, operationId: id, privacyAcknowledged: true,
                                                  wowRunningAcknowledged: false}}).then(
  (v) => { stop(); done({outcome: 'resolve', value: v, events}); },
  (e) => { stop(); done({outcome: 'reject', value: e, events}); });
"""


def cancelled_export(driver):
    """cancel_scan during run_export: no archive and no temporary file; the plan stays."""
    destination = os.path.join(EXPORT["out"], "cancelled.varnwick")
    before = sorted(os.listdir(EXPORT["out"]))
    _, preview = prepare(driver, {"mode": "selective", "addonIds": ["Big"]}, destination)
    got = driver.execute_async(CANCEL_SCRIPT, [preview.get("planId")])
    after = sorted(os.listdir(EXPORT["out"]))
    finished = [p["status"] for n, p in got["events"] if n == "operation-finished"]
    # The plan was kept: the same id now exports.
    again = run(driver, preview.get("planId"))
    ok = (got["outcome"] == "reject" and got["value"] == {"code": "CANCELLED", "messageKey": "export.cancelled"} and
          finished == ["cancelled"] and after == before and again[0] == "resolve" and os.path.isfile(destination))
    return ok, dict(got=got, before=before, after=after, again=again)


def damaged_history(driver):
    """Odd entries in export-history never hang the defaults and never hide a good record; a
    history that is a file or a link fails the defaults and turns a record into a warning."""
    history = os.path.join(EXPORT["data_dir"], "export-history")
    _, first = call(driver, "export_defaults", None)
    os.makedirs(os.path.join(history, "x.json"))
    os.mkfifo(os.path.join(history, "y.json"))
    good = first["lastExport"]
    write(os.path.join(history, "99999999999999999999-extra.json"), json.dumps(dict(good, note=1)))
    write(os.path.join(history, "99999999999999999998-short.json"),
          json.dumps(dict(good, manifestHash="a" * 63), separators=(",", ":")))
    _, second = call(driver, "export_defaults", None)

    moved = history + ".kept"
    os.rename(history, moved)
    write(history, "not a folder")
    failed_defaults = call(driver, "export_defaults", None)
    take_events(driver)
    destination = os.path.join(EXPORT["out"], "unrecorded.varnwick")
    _, preview = prepare(driver, {"mode": "inventory"}, destination)
    recorded = run(driver, preview.get("planId"))
    events = take_events(driver)
    os.remove(history)
    os.symlink(moved, history)
    linked_defaults = call(driver, "export_defaults", None)
    os.remove(history)
    os.rename(moved, history)
    storage = ("reject", {"code": "STORAGE_UNAVAILABLE", "messageKey": "errors.storage"})
    finished = [p["status"] for n, p in events if n == "operation-finished"]
    ok = (second["lastExport"] == good and failed_defaults == storage and linked_defaults == storage and
          recorded[0] == "resolve" and recorded[1]["historyRecorded"] is False and
          recorded[1]["warningKeys"] == ["export.historyFailed"] and os.path.isfile(destination) and
          finished == ["succeeded", "failed"] and not any(n == "operation-error" for n, _ in events))
    return ok, dict(first=first, second=second, failed=failed_defaults, linked=linked_defaults, run=recorded,
                    events=events)


def export_log(driver):
    """At the level "detailed" every export_plan and export outcome is in the log, with no path
    or file name."""
    log = invoke(driver, "read_technical_log", {})
    text = json.dumps(log)
    kinds = [(e["operation"], e["outcome"]) for e in log["entries"] if e["operation"] in ("export_plan", "export")]
    ok = (log["level"] == "detailed" and ("export_plan", "succeeded") in kinds and ("export", "succeeded") in kinds and
          ("export", "cancelled") in kinds and ("export", "failed") in kinds and
          EXPORT["root"] not in text and EXPORT["out"] not in text and ".varnwick" not in text and
          "Varnwick-" not in text)
    return ok, log


def account_files(root):
    return files_below(root, "WTF/Account/ACCOUNT")


EXPORT_CASES = [
    dict(name="export_defaults of a new data directory suggests a name there and no last export",
         check=export_set_up),
    dict(name="a full export is verified by the golden script and named by export_defaults",
         check=exports_in("full.varnwick", {"mode": "full"},
                          lambda root: files_below(root, "Interface/AddOns", "WTF"))),
    dict(name="a selective export by addon holds exactly the addon's files",
         check=exports_in("addon.varnwick", {"mode": "selective", "addonIds": ["MyAddon"]},
                          lambda root: files_below(root, "Interface/AddOns/MyAddon"))),
    dict(name="a selective export by account holds exactly the account's configuration files",
         check=exports_in("account.varnwick", {"mode": "selective", "accounts": ["ACCOUNT"]}, account_files)),
    dict(name="a selective export by character holds exactly the character's configuration files",
         check=exports_in("character.VarnWick", {"mode": "selective", "profiles": [
             {"account": "ACCOUNT", "realm": "Realm", "character": "Hero"}]},
             lambda root: files_below(root, "WTF/Account/ACCOUNT/Realm/Hero"))),
    dict(name="an inventory-only export holds no files",
         check=exports_in("inventory.varnwick", {"mode": "inventory"}, lambda root: [])),
    dict(name="run_export while a game client runs needs the acknowledgement and then warns",
         check=with_game_client),
    dict(name="malformed requests and refused destinations are refused and write nothing",
         check=bad_requests),
    dict(name="cancel_scan during run_export leaves no archive and no temporary file",
         check=cancelled_export),
    dict(name="a damaged export history never hangs and an unwritable one is a warning",
         check=damaged_history),
    dict(name="the technical log holds the export outcomes without a path or a name",
         check=export_log),
]


# compare_installations through the real window: two fixture installations with added, removed,
# changed and identical files and addons, and archives of them written by the independent
# golden-archive writer (tests/golden), each answer checked file by file against the fixture.
# Runs one comparison with the events of its operation id; done() gets [outcome, value, events].
COMPARE_HELPER = """
const compareWithEvents = (request) => new Promise((resolve) => {
  const events = [];
  const stops = ['operation-progress', 'operation-finished', 'operation-error'].map((name) =>
    window.__varnwick.listen(name, (p) => { if (p.operationId === request.operationId) events.push([name, p]); }));
  const stop = () => stops.forEach((s) => s());
  window.__varnwick.invoke('compare_installations', {request}).then(
    (v) => { stop(); resolve(['resolve', v, events]); },
    (e) => { stop(); resolve(['reject', e, events]); });
});
const stagesOf = (events) => events.filter(([n]) => n === 'operation-progress').map(([, p]) => p.stage)
  .filter((s, i, all) => i === 0 || all[i - 1] !== s);
const finishedOf = (events) => events.filter(([n]) => n !== 'operation-progress').map(([n, p]) =>
  n === 'operation-finished' ? p.status : p.error.code);
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
"""


def compare_case(name, body):
    return dict(name=name, script=COMPARE_HELPER + body)


COMPARE_CASES = [
    compare_case("the installations to compare are added", """
      const add = (path) => window.__varnwick.invoke('add_installation', {path, select: false});
      add(fixture.src).then(() => add(fixture.dst)).then(() => add(fixture.broken)).then(() => add(fixture.big))
        .then((v) => done(v.installations.length === 4 || v), (e) => done(['rejected', e]));
    """),
    compare_case("local mode answers every file and addon of both installations", """
      compareWithEvents({source: fixture.src, destination: fixture.dst, archive: false, operationId: 'cmp-local'})
        .then(([outcome, v, events]) => done(outcome === 'resolve' && same(v, fixture.local) &&
          same(stagesOf(events), ['compare.scanning', 'compare.hashing', 'compare.scanning', 'compare.hashing']) &&
          same(finishedOf(events), ['succeeded']) || [outcome, v, events]));
    """),
    compare_case("an installation compared with itself is identical throughout", """
      compareWithEvents({source: fixture.dst, destination: fixture.dst, archive: false, operationId: 'cmp-self'})
        .then(([outcome, v]) => done(outcome === 'resolve' && same(v, fixture.itself) || [outcome, v]));
    """),
    compare_case("archive mode answers from the archive's stored digests", """
      compareWithEvents({source: fixture.archives + '/full.varnwick', destination: fixture.dst, archive: true,
                         operationId: 'cmp-archive'})
        .then(([outcome, v, events]) => done(outcome === 'resolve' && same(v, fixture.archiveFull) &&
          same(stagesOf(events), ['compare.verifying', 'compare.scanning', 'compare.hashing']) &&
          same(finishedOf(events), ['succeeded']) || [outcome, v, events]));
    """),
    compare_case("an inventory archive leaves every destination file alone and its addons unverified", """
      compareWithEvents({source: fixture.archives + '/inventory.varnwick', destination: fixture.dst, archive: true,
                         operationId: 'cmp-inventory'})
        .then(([outcome, v]) => done(outcome === 'resolve' && same(v, fixture.archiveInventory) || [outcome, v]));
    """),
    compare_case("every damaged archive of the reader's set gets the reader's answer", """
      const wrong = [];
      const next = (i) => {
        if (i === fixture.mutants.length) return done(wrong.length === 0 && fixture.mutants.length > 20 || wrong);
        const m = fixture.mutants[i];
        compareWithEvents({source: m.path, destination: fixture.dst, archive: true, operationId: 'cmp-m' + i})
          .then(([outcome, e, events]) => {
            const got = outcome === 'reject' ? [e.code, e.messageKey, e.context === undefined ? null : e.context] : e;
            const want = [m.expect.code, m.expect.messageKey, m.expect.context];
            if (!same(got, want) || !same(finishedOf(events), [m.expect.code, 'failed'])) wrong.push([m.name, got, want]);
            next(i + 1);
          });
      };
      next(0);
    """),
    compare_case("a pipe, a folder, a link or a relative path given as archive is refused at once", """
      const paths = ['pipe.varnwick', 'folder.varnwick', 'link.varnwick'].map((n) => fixture.archives + '/' + n)
        .concat(['archives/full.varnwick', fixture.archives + '/missing.varnwick']);
      const all = [];
      paths.reduce((chain, source, i) => chain.then(() =>
        compareWithEvents({source, destination: fixture.dst, archive: true, operationId: 'cmp-bad' + i})
          .then((r) => all.push([source, r[0], r[1]]))), Promise.resolve())
        .then(() => done(all.length === paths.length && all.every(([, outcome, e]) => outcome === 'reject' &&
          same(e, {code: 'INVALID_ARCHIVE', messageKey: 'export.invalidArchive'})) || all));
    """),
    compare_case("a side that is not in the installation list is refused", """
      compareWithEvents({source: fixture.src + '/../_ptr_', destination: fixture.dst, archive: false,
                         operationId: 'cmp-unknown'})
        .then(([outcome, e, events]) => done(outcome === 'reject' && same(e,
          {code: 'UNAUTHORIZED_INSTALLATION', messageKey: 'errors.invalidInstallation'}) &&
          same(finishedOf(events), ['UNAUTHORIZED_INSTALLATION', 'failed']) || [outcome, e, events]));
    """),
    compare_case("a link inside an installation makes its scan partial", """
      compareWithEvents({source: fixture.broken, destination: fixture.dst, archive: false, operationId: 'cmp-link'})
        .then(([outcome, e]) => done(outcome === 'reject' && same(e,
          {code: 'PARTIAL_INVENTORY', messageKey: 'export.partialInventory'}) || [outcome, e]));
    """),
    compare_case("a request with a stray key is refused before the operation starts", """
      compareWithEvents({source: fixture.src, destination: fixture.dst, archive: false, operationId: 'cmp-stray',
                         mode: 'full'})
        .then(([outcome, e, events]) => done(outcome === 'reject' && e ===
          'invalid args `request` for command `compare_installations`: unknown field `mode`, expected one of ' +
          '`source`, `destination`, `archive`, `operationId`' && events.length === 0 || [outcome, e, events]));
    """),
    compare_case("the request may come as an array of its four values", """
      window.__varnwick.invoke('compare_installations', {request: [fixture.src, fixture.dst, false, 'cmp-array']})
        .then((v) => done(same(v, fixture.local) || v), (e) => done(['rejected', e]));
    """),
    compare_case("cancel_scan while files are hashed cancels without an error event", """
      let asked = false;
      const stop = window.__varnwick.listen('operation-progress', (p) => {
        if (!asked && p.operationId === 'cmp-cancel' && p.stage === 'compare.hashing') {
          asked = true;
          window.__varnwick.invoke('cancel_scan', {operationId: 'cmp-cancel'});
        }
      });
      compareWithEvents({source: fixture.big, destination: fixture.big, archive: false, operationId: 'cmp-cancel'})
        .then(([outcome, e, events]) => {
          stop();
          done(outcome === 'reject' && e.code === 'CANCELLED' &&
               ['export.cancelled', 'scan.cancelled'].includes(e.messageKey) &&
               same(finishedOf(events), ['cancelled']) || [outcome, e, finishedOf(events)]);
        });
    """),
    dict(name="no comparison changed a file of either installation", check=trees_unchanged),
]

# --- import analysis --------------------------------------------------------------------------


def mutants_refused_and_nothing_changes(driver):
    """Each archive of the reader's mutant set is refused with the reader's own error, with no
    plan left, and the destination is the same tree afterwards."""
    fixture = RUN["import_fixture"]
    before = tree_snapshot(fixture["era"])
    wrong = []
    for n, mutant in enumerate(fixture["mutants"]):
        request = {"archive": mutant["archive"], "destination": fixture["era"], "options": {},
                   "operationId": f"e2e-mutant-{n}"}
        got = driver.execute_async(INVOKE_SCRIPT, ["analyze_import", {"request": request}])
        want = {"code": mutant["expect"]["code"], "messageKey": mutant["expect"]["messageKey"]}
        if mutant["expect"].get("context") is not None:
            want["context"] = mutant["expect"]["context"]
        if got != {"outcome": "reject", "value": want}:
            wrong.append([mutant["name"], got, want])
    after = tree_snapshot(fixture["era"])
    return not wrong and before == after and len(fixture["mutants"]) > 10, \
        {"wrong": wrong[:5], "unchanged": before == after, "mutants": len(fixture["mutants"])}


def import_round_trip(driver):
    """Analyse with a character mapping and per-file choices, import, then compare every file of
    the destination: each written one holds the archive's bytes, each other one is untouched, and
    the backup copy of the replaced file holds its old bytes."""
    fixture = RUN["import_fixture"]
    era, retail = fixture["era"], fixture["retail"]
    options = {"mappings": [{"source": "WTF/Account/PLAYER/Silvermoon/Hero",
                             "destination": "WTF/Account/PLAYER/Stormrage/Alt"}],
               "choices": [{"path": "WTF/Config.wtf", "action": "replace"},
                           {"path": "Interface/AddOns/MyAddon/Locales/deDE.lua", "action": "skip"}]}
    outcome, preview = call(driver, "analyze_import", {"request": {
        "archive": fixture["archive"], "destination": era, "options": options, "operationId": "e2e-run-1"}})
    if outcome != "resolve":
        return False, ["analysis", preview]
    before = tree_snapshot(era)
    old_config = before["WTF/Config.wtf"][1]
    outcome, result = call(driver, "run_import", {"request": {
        "planId": preview["planId"], "operationId": "e2e-run-2", "confirmed": True}})
    if outcome != "resolve":
        return False, ["run", result]
    after = tree_snapshot(era)
    wrong = []
    for f in preview["summary"]["files"]:
        with open(os.path.join(retail, *f["source"].split("/")), "rb") as src:
            content = src.read()
        got = after.get(f["destination"].replace("/", os.sep))
        if f["write"] and got != ("file", content):
            wrong.append(["not imported", f["destination"]])
        if not f["write"] and before.get(f["destination"]) != got:
            wrong.append(["changed", f["destination"]])
    written = {f["destination"] for f in preview["summary"]["files"] if f["write"]}
    for rel, entry in before.items():
        if rel not in written and entry[0] == "file" and after.get(rel) != entry:
            wrong.append(["untouched file changed", rel])
    folder = result["backup"]
    with open(os.path.join(folder, "journal.json"), encoding="utf-8") as f:
        journal = json.load(f)
    records = journal["records"]
    config_index = [r["path"] for r in records].index("WTF/Config.wtf")
    with open(os.path.join(folder, f"{config_index}.backup"), "rb") as f:
        backup_ok = f.read() == old_config
    # The reply's key order is the command tests' concern: WebDriver's transport does not keep it.
    ok = (not wrong and sorted(result) == ["backup", "operationId", "stagingRetained", "written"] and
          result["written"] == preview["summary"]["writeCount"] == 7 and result["stagingRetained"] is False and
          os.path.basename(folder) == result["operationId"] and journal["status"] == "complete" and backup_ok)
    return ok, {"wrong": wrong, "result": result, "journal": journal["status"], "backup": backup_ok}


def import_refused_while_running(driver):
    """The retail installation's game client runs: its analysis says so, its import is refused."""
    fixture = RUN["import_fixture"]
    before = tree_snapshot(fixture["retail"])
    outcome, preview = call(driver, "analyze_import", {"request": {
        "archive": fixture["archive"], "destination": fixture["retail"],
        "options": {"mappings": [{"source": "WTF/Account/PLAYER", "destination": "WTF/Account/SECOND"}]},
        "operationId": "e2e-run-4"}})
    if outcome != "resolve":
        return False, ["analysis", preview]
    outcome, refused = call(driver, "run_import", {"request": [preview["planId"], "e2e-run-4", True]})
    want = {"code": "IMPORT_FAILED", "messageKey": "import.running"}
    return (preview["summary"]["processStatus"] == "running" and preview["summary"]["writeCount"] > 0 and
            (outcome, refused) == ("reject", want) and tree_snapshot(fixture["retail"]) == before), \
        [preview["summary"]["processStatus"], outcome, refused]


def import_refused_after_edit(driver):
    fixture = RUN["import_fixture"]
    era = fixture["era"]
    outcome, preview = call(driver, "analyze_import", {"request": {
        "archive": fixture["archive"], "destination": era,
        "options": {"choices": [{"path": "WTF/Config.wtf", "action": "replace"}]}, "operationId": "e2e-run-5"}})
    if outcome != "resolve":
        return False, ["analysis", preview]
    config = os.path.join(era, "WTF", "Config.wtf")
    with open(config, "rb") as f:
        original = f.read()
    with open(config, "ab") as f:
        f.write(b"SET edited \"1\"\r\n")
    before = tree_snapshot(era)
    outcome, refused = call(driver, "run_import", {"request": {
        "planId": preview["planId"], "operationId": "e2e-run-5", "confirmed": True}})
    unchanged = tree_snapshot(era) == before
    with open(config, "wb") as f:
        f.write(original)
    want = {"code": "IMPORT_FAILED", "messageKey": "import.changed", "context": "WTF/Config.wtf"}
    return (outcome, refused) == ("reject", want) and unchanged, [outcome, refused, unchanged]


IMPORT_CASES = [
    dict(
        name="analyze_import refuses a destination that is not configured, before any event",
        script="""
          const events = [];
          const stops = ['operation-progress', 'operation-finished', 'operation-error'].map((name) =>
            window.__varnwick.listen(name, (p) => events.push([name, p])));
          window.__varnwick.invoke('analyze_import', {request: {archive: fixture.archive, destination: fixture.era,
                                                                options: {}, operationId: 'e2e-imp-0'}})
          .then((v) => done(['resolved', v]), (e) => setTimeout(() => {
            stops.forEach((s) => s());
            done(e.code === 'UNAUTHORIZED_INSTALLATION' && e.messageKey === 'errors.invalidInstallation' &&
                 events.length === 2 && events[0][0] === 'operation-error' &&
                 events[1][1].status === 'failed' || [e, events]);
          }, 200));
        """,
    ),
    dict(
        name="analyze_import answers the preview of the archive against the other installation",
        script="""
          const events = [];
          const stops = ['operation-progress', 'operation-finished', 'operation-error'].map((name) =>
            window.__varnwick.listen(name, (p) => events.push([name, p])));
          const stop = () => stops.forEach((s) => s());
          window.__varnwick.invoke('add_installation', {path: fixture.era}).then(() =>
            window.__varnwick.invoke('add_installation', {path: fixture.retail})).then(() =>
            window.__varnwick.invoke('analyze_import', {request: {archive: fixture.archive, destination: fixture.era,
                                                                  options: {}, operationId: 'e2e-imp-1'}}))
          .then((v) => {
            stop();
            const s = v.summary;
            const by = Object.fromEntries(s.files.map((f) => [f.source, f]));
            const config = by['WTF/Config.wtf'];
            const same = by['WTF/Account/PLAYER/SavedVariables/Blizzard_Console.lua'];
            const fresh = by['Interface/AddOns/MyAddon/MyAddon.lua'];
            const progress = events.filter(([n]) => n === 'operation-progress').map(([, p]) => p);
            const last = progress[progress.length - 1];
            const newFiles = s.files.filter((f) => f.status === 'new');
            const written = newFiles.reduce((n, f) => n + f.size, 0);
            done(JSON.stringify(Object.keys(v)) === '["planId","summary"]' && v.planId.startsWith('import-') &&
                 JSON.stringify(Object.keys(s)) === JSON.stringify(['files', 'writeCount', 'backupCount',
                   'totalBytes', 'sourceLabel', 'sourceVariant', 'destinationVariant', 'accounts', 'profiles',
                   'addons', 'relocated', 'processStatus']) &&
                 JSON.stringify(Object.keys(config)) === JSON.stringify(['source', 'destination', 'size',
                   'sourceHash', 'currentHash', 'currentSize', 'status', 'action', 'write']) &&
                 s.files.length === 9 && config.status === 'conflict' && config.action === 'keep' && !config.write &&
                 config.sourceHash === fixture.files['WTF/Config.wtf'] && config.currentSize === fixture.configSize &&
                 same.status === 'same' && !same.write && same.currentHash === same.sourceHash &&
                 fresh.status === 'new' && fresh.write && fresh.currentHash === null && fresh.currentSize === null &&
                 newFiles.length === 7 && s.writeCount === 7 && s.backupCount === 0 && s.totalBytes === written &&
                 s.sourceLabel === '_retail_' && s.sourceVariant === 'retail' &&
                 s.destinationVariant === 'classic_era' && JSON.stringify(s.accounts) === '["PLAYER"]' &&
                 JSON.stringify(s.profiles) === '["WTF/Account/PLAYER/Silvermoon/Hero"]' &&
                 JSON.stringify(s.addons) === '["MyAddon"]' && s.relocated === false &&
                 s.processStatus === 'not_running' &&
                 progress.length >= 1 && progress.every((p) => p.operationId === 'e2e-imp-1' &&
                   p.stage === 'import.analyzing' && p.cancellable === true && p.completedFiles === 0 &&
                   p.completedBytes <= p.totalBytes) &&
                 last.completedBytes === last.totalBytes &&
                 events[events.length - 1][0] === 'operation-finished' &&
                 events[events.length - 1][1].status === 'succeeded' || [v, events]);
          }, (e) => { stop(); done(['rejected', e, events]); });
        """,
    ),
    dict(
        name="analyze_import relocates a character by its mapping and follows per-file choices",
        script="""
          const options = {mode: 'restore',
            mappings: [{source: 'WTF/Account/PLAYER/Silvermoon/Hero', destination: 'WTF/Account/PLAYER/Stormrage/Alt'}],
            choices: [{path: 'WTF/Config.wtf', action: 'replace'},
                      {path: 'Interface/AddOns/MyAddon/Locales/deDE.lua', action: {skip: null}}]};
          window.__varnwick.invoke('analyze_import', {request: [fixture.archive, fixture.era, options, 'e2e-imp-2']})
          .then((v) => {
            const s = v.summary;
            const by = Object.fromEntries(s.files.map((f) => [f.source, f]));
            const moved = by[fixture.charSv + '/MyAddon.lua'];
            const config = by['WTF/Config.wtf'];
            const skipped = by['Interface/AddOns/MyAddon/Locales/deDE.lua'];
            done(moved.destination === 'WTF/Account/PLAYER/Stormrage/Alt/SavedVariables/MyAddon.lua' &&
                 moved.status === 'new' && moved.write &&
                 by['WTF/Account/PLAYER/Silvermoon/Hero/layout-local.txt'].destination ===
                   'WTF/Account/PLAYER/Stormrage/Alt/layout-local.txt' &&
                 config.action === 'replace' && config.write && skipped.action === 'skip' && !skipped.write &&
                 s.writeCount === 7 && s.backupCount === 1 && s.relocated === true &&
                 JSON.stringify(s.profiles) === '["WTF/Account/PLAYER/Silvermoon/Hero"]' || v);
          }, (e) => done(['rejected', e]));
        """,
    ),
    dict(
        name="analyze_import refuses mappings that collide or name a missing account, and choices not in the archive",
        script="""
          const analyze = (options, n) => window.__varnwick.invoke('analyze_import', {request: {
            archive: fixture.archive, destination: fixture.era, options, operationId: 'e2e-imp-bad-' + n}})
            .then((v) => ['resolved', v], (e) => e);
          (async () => {
            const got = [];
            // The character lands below the path of an archived file.
            got.push(await analyze({mappings: [{source: 'WTF/Account/PLAYER/Silvermoon/Hero',
                                                destination: 'WTF/Account/PLAYER/macros-cache.txt/Hero'}]}, 0));
            got.push(await analyze({mappings: [{source: 'WTF/Account/NOBODY', destination: 'WTF/Account/PLAYER'}]}, 1));
            got.push(await analyze({mappings: [{source: 'WTF/Account/PLAYER/Silvermoon', destination: 'WTF/Account/PLAYER'}]}, 2));
            got.push(await analyze({choices: [{path: 'WTF/Nothing.wtf', action: 'keep'}]}, 3));
            got.push(await analyze({mode: 'selective', selected: ['WTF/Config.wtf', 'WTF/Config.wtf']}, 4));
            got.push(await analyze({mappings: [{source: 'WTF/Account/PLAYER', destination: 'WTF/Account/..'}]}, 5));
            const want = [['IMPORT_FAILED', 'import.mappingCollision'], ['IMPORT_FAILED', 'import.mappingInvalid'],
                          ['IMPORT_FAILED', 'import.mappingInvalid'], ['IMPORT_FAILED', 'import.selectionInvalid'],
                          ['IMPORT_FAILED', 'import.selectionInvalid'], ['INVALID_ARCHIVE', 'export.invalidArchive']];
            done(want.every(([code, key], i) => got[i].code === code && got[i].messageKey === key) || got);
          })();
        """,
    ),
    dict(
        name="analyze_import refuses an archive that holds only an inventory, after the whole check",
        script="""
          window.__varnwick.invoke('analyze_import', {request: {archive: fixture.inventory, destination: fixture.era,
                                                                options: {}, operationId: 'e2e-imp-3'}})
          .then((v) => done(['resolved', v]),
                (e) => done(e.code === 'IMPORT_FAILED' && e.messageKey === 'import.inventoryOnly' || e));
        """,
    ),
    dict(
        name="analyze_import refuses every archive of the reader's mutant set and changes nothing",
        check=mutants_refused_and_nothing_changes,
    ),
    dict(
        name="analyze_import refuses a request with an unknown key as an argument error, with no event",
        script="""
          const events = [];
          const stops = ['operation-progress', 'operation-finished', 'operation-error'].map((name) =>
            window.__varnwick.listen(name, (p) => events.push([name, p])));
          window.__varnwick.invoke('analyze_import', {request: {archive: fixture.archive, destination: fixture.era,
              options: {mode: 'Restore'}, operationId: 'e2e-imp-4'}})
          .then((v) => done(['resolved', v]), (e) => setTimeout(() => {
            stops.forEach((s) => s());
            done(typeof e === 'string' && e.startsWith('invalid args `request` for command `analyze_import`: ') &&
                 e.includes('unknown variant `Restore`') && events.length === 0 || [e, events]);
          }, 200));
        """,
    ),
    dict(
        name="run_import without the confirmation is refused and spends the plan",
        script="""
          const analyze = () => window.__varnwick.invoke('analyze_import', {request: {archive: fixture.archive,
            destination: fixture.era, options: {}, operationId: 'e2e-run-0'}});
          const run = (planId, confirmed) => window.__varnwick.invoke('run_import', {request: {planId,
            operationId: 'e2e-run-0', confirmed}}).then((v) => ['resolved', v], (e) => e);
          analyze().then(async (v) => {
            const first = await run(v.planId, false);
            const again = await run(v.planId, true);
            done(first.code === 'IMPORT_FAILED' && first.messageKey === 'import.confirmRequired' &&
                 again.code === 'INVALID_PLAN' && again.messageKey === 'export.invalidPlan' || [first, again]);
          }, (e) => done(['rejected', e]));
        """,
    ),
    dict(
        name="run_import refuses an installation whose game client runs, and changes nothing",
        check=lambda driver: import_refused_while_running(driver),
    ),
    dict(
        name="run_import refuses a destination file edited after the analysis, naming it",
        check=lambda driver: import_refused_after_edit(driver),
    ),
    dict(
        name="run_import imports a relocated character and chosen files, keeps backups and leaves the rest",
        check=import_round_trip,
    ),
    dict(
        name="analyze_import outcomes are in the technical log",
        script="""
          window.__varnwick.invoke('read_technical_log', {}).then((log) => {
            const kinds = log.entries.filter((e) => e.operation === 'import_plan');
            done(kinds.some((e) => e.outcome === 'failed' && e.code === 'UNAUTHORIZED_INSTALLATION') &&
                 kinds.some((e) => e.outcome === 'failed' && e.code === 'IMPORT_FAILED') || log);
          }, (e) => done(['rejected', e]));
        """,
    ),
]

SUITES = {"window": CASES, "preferences": PREFERENCE_CASES, "installations": INSTALLATION_CASES,
          "scan": SCAN_CASES, "dialogs": DIALOG_CASES,
          "technical_log": TECHNICAL_LOG_CASES, "shell": SHELL_CASES, "network": NETWORK_CASES,
          "views": VIEW_CASES, "recovery": RECOVERY_CASES, "compare": COMPARE_CASES, "export": EXPORT_CASES,
          "import": IMPORT_CASES, "transfer": TRANSFER_CASES}
# Suites whose cases need files of their own: a builder taking the private home folder and
# answering the program's extra environment and the `fixture` object the scripts see.
SUITE_FIXTURES = {"installations": installations_fixture, "scan": scan_fixture, "views": views_fixture,
                  "recovery": recovery_fixture, "compare": compare_fixture, "export": export_fixture,
                  "import": import_fixture, "transfer": transfer_fixture}


def load_suite_modules():
    """Each file of suites/ adds one suite: suites/NAME.py defines NAME_CASES (and, when its cases
    need files of their own, NAME_fixture). The files run in this module's namespace, so they use
    the helpers above directly; names of their own start with the suite's name."""
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "suites")
    if not os.path.isdir(folder):
        return
    for entry in sorted(os.listdir(folder)):
        if not entry.endswith(".py") or entry.startswith("_"):
            continue
        name = entry[:-3]
        path = os.path.join(folder, entry)
        with open(path) as f:
            exec(compile(f.read(), path, "exec"), globals())
        SUITES[name] = globals()[f"{name.upper()}_CASES"]
        if f"{name}_fixture" in globals():
            SUITE_FIXTURES[name] = globals()[f"{name}_fixture"]


load_suite_modules()


def shrink_window(driver):
    driver.s("POST", "/window/rect", {"width": 300, "height": 200})
    inner = driver.execute("return [window.innerWidth, window.innerHeight]")
    driver.s("POST", "/window/rect", {"width": 1180, "height": 800})
    return inner == [640, 540], inner


def run_case(driver, case, fixture):
    if "navigate" in case:
        driver.s("POST", "/url", {"url": ORIGIN + case["navigate"]})
        wait_until("the page after navigation", lambda: driver.execute(PAGE_READY_SCRIPT), 30)
    if "check" in case:
        return case["check"](driver, fixture) if case.get("fixture") else case["check"](driver)
    if "invoke" in case:
        name, args = case["invoke"]
        got = driver.execute_async(INVOKE_SCRIPT, [name, args])
        want = {"outcome": case["expect"][0], "value": case["expect"][1]}
        return got == want, got
    script = "const fixture = arguments[0];\nconst done = arguments[arguments.length - 1];\n" + case["script"]
    got = driver.execute_async(script, [fixture])
    return got is True, got


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--test-host", action="store_true",
                        help="the binary is tests/e2e's test host: run its cases too")
    parser.add_argument("--arg", action="append", default=[], help="extra program argument")
    parser.add_argument("--keep-display", action="store_true",
                        help="use the current display instead of xvfb-run")
    parser.add_argument("--suite", choices=sorted(SUITES), default="window")
    parser.add_argument("--fresh-data-dir", action="store_true",
                        help="start the program with --data-dir naming a new, empty folder")
    parser.add_argument("--case", help="run only the suite's cases whose name holds this text")
    parser.add_argument("--artifacts", help="folder for the screenshots the cases take")
    opts = parser.parse_args()
    cases = [c for c in SUITES[opts.suite] if not opts.case or opts.case in c["name"]]

    for tool in ["WebKitWebDriver"] + ([] if opts.keep_display else ["xvfb-run"]):
        if not shutil.which(tool):
            print(f"e2e: {tool} is not installed (scripts/install-deps.sh installs it)", file=sys.stderr)
            return 1
    if opts.suite in ISOLATED_SUITES and os.environ.get("VARNWICK_E2E_ISOLATED") != "1":
        return rerun_isolated()

    home = tempfile.mkdtemp(prefix="varnwick-e2e-")
    if opts.suite in ISOLATED_SUITES:
        isolate_network(home)
    env = private_environment(home)
    command = []
    display_file = os.path.join(home, "display")
    RUN["home"] = home
    RUN["artifacts"] = opts.artifacts and os.path.join(opts.artifacts, opts.suite)
    RUN["display"] = os.environ.get("DISPLAY")
    if not opts.keep_display:
        # xvfb-run picks a free display and its key; the cases that meet a dialog need both.
        command = ["xvfb-run", "-a", "-s", "-screen 0 1600x1200x24",
                   "sh", "-c", 'printf "%s\\n%s\\n" "$DISPLAY" "$XAUTHORITY" > "$0" && exec "$@"',
                   display_file]
    fixture = {}
    if opts.suite in SUITE_FIXTURES:
        extra_env, fixture = SUITE_FIXTURES[opts.suite](home)
        env.update(extra_env)
    if opts.fresh_data_dir:
        RUN["data_dir"] = os.path.join(home, DATA_DIR_NAME)
        opts.arg += ["--data-dir", RUN["data_dir"]]
    RUN["binary"], RUN["args"] = opts.binary, opts.arg
    program = RUN["program"] = Program(command, env, opts.binary, opts.arg, os.path.join(home, "driver.log"))
    driver = program.driver
    passed = failed = 0
    suite = cases
    cases = [c for c in suite if opts.test_host or not c.get("test_host")]
    skipped = len(suite) - len(cases)
    try:
        program.wait_for_driver()
        if not opts.keep_display:
            with open(display_file) as f:
                RUN["display"], RUN["xauthority"] = f.read().split("\n")[:2]
        program.open_session()
        for case in cases:
            try:
                ok, got = run_case(driver, case, fixture)
            except Exception as e:
                ok, got = False, f"error: {e}"
            if ok:
                passed += 1
                print(f"PASS  {case['name']}")
            else:
                failed += 1
                print(f"FAIL  {case['name']}: got {json.dumps(got)}")
    except Exception as e:
        failed += 1
        print(f"FAIL  set-up: {e}")
        print("---- driver and program output ----\n" + program.output())
    finally:
        program.stop()
        shutil.rmtree(home, ignore_errors=True)
    print(f"{passed} passed, {failed} failed" + (f", {skipped} skipped" if skipped else ""))
    return 0 if failed == 0 and passed == len(cases) else 1


if __name__ == "__main__":
    sys.exit(main())
