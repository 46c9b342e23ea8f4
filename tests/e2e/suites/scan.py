# scan_installation on a fixture installation, with its events.

import os

from harness.fixtures import game_client, make_installation, write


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
