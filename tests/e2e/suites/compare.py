# compare_installations through the real window: two fixture installations with added, removed,
# changed and identical files and addons, and archives of them written by the independent
# golden-archive writer (tests/golden), each answer checked file by file against the fixture
# (compare_fixture).

from harness.fixtures import trees_unchanged
from harness.fixtures import compare_fixture  # this suite's fixture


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
