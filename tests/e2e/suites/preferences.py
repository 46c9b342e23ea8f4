# The preference commands of the real program, through the real bridge. Run in order against one
# fresh data directory.

import json
import os
import threading

from harness.fixtures import make_installation
from harness.program import RUN, fixture_dir, second_program


PREFERENCES_CASES = [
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
