# browse_path through the real window and the desktop's real dialogs.

import os

from harness.program import RUN, fixture_dir
from harness.webdriver import poll, wait_until
from harness.xdisplay import XDisplay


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
    seen = {"outcomes": []}

    def answered_all():
        seen["outcomes"] = driver.execute("return window.__e2e_many")
        if len(seen["outcomes"]) == count:
            return True
        window = display.viewable_window("e2e many")
        if window:
            display.press(window, "Escape")
        return False

    try:
        wait_until("every picker cancelled and answered", answered_all, 120)
    except RuntimeError:
        pass  # told below by the number of answers
    outcomes = seen["outcomes"]
    all_null = len(outcomes) == count and all(o == {"outcome": "resolve", "value": None} for o in outcomes)
    return answered is True and all_null, {"load_preferences": answered, "answers": len(outcomes),
                                           "not_null": [o for o in outcomes if o.get("value") is not None][:3]}


DIALOGS_CASES = [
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
