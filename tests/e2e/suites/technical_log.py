# The technical log's commands, in order against one fresh data directory: reading it, its level,
# what a failed command records, refused arguments and clearing it.

import shutil

from harness.page import invoke
from harness.webdriver import INVOKE_SCRIPT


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
