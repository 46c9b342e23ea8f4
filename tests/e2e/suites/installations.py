# The installation-list commands, in order against one fresh data directory: the list starts
# empty, one game is added by hand, discovery finds the two in the Wine prefix.

import os

from harness.fixtures import make_installation, wine_prefix, write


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


INSTALLATIONS_CASES = [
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
