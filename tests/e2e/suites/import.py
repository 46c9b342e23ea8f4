# The import commands in the real window, on the import fixture (import_fixture): analyze_import
# against the other installation, with mappings and choices, and its refusals (the reader's
# mutant set among them); run_import's refusals and an import checked file by file; the
# technical log's entries.

import json
import os

from harness.fixtures import tree_snapshot
from harness.fixtures import import_fixture  # this suite's fixture
from harness.page import call
from harness.program import RUN
from harness.webdriver import INVOKE_SCRIPT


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
          // The operation's events reach the page before the command's reply.
          .then((v) => done(['resolved', v]), (e) => {
            stops.forEach((s) => s());
            done(e.code === 'UNAUTHORIZED_INSTALLATION' && e.messageKey === 'errors.invalidInstallation' &&
                 events.length === 2 && events[0][0] === 'operation-error' &&
                 events[1][1].status === 'failed' || [e, events]);
          });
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
          // An operation's events would reach the page before the command's reply.
          .then((v) => done(['resolved', v]), (e) => {
            stops.forEach((s) => s());
            done(typeof e === 'string' && e.startsWith('invalid args `request` for command `analyze_import`: ') &&
                 e.includes('unknown variant `Restore`') && events.length === 0 || [e, events]);
          });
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
