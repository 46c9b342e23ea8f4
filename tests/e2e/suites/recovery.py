# The recovery commands in order against a data directory that holds one interrupted import
# (recovery_fixture).

import os

from harness.fixtures import RECOVERY
from harness.fixtures import recovery_fixture  # this suite's fixture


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
