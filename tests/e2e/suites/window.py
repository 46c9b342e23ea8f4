# The window and its command bridge, with the page that the program serves: sizes, command names,
# events and replies, and what the page's policy refuses. The test host (e2e.test_host) runs
# these cases too, with those that need a command of its own (test_host=True).




WINDOW_CASES = [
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
          // The bridge's own call goes last: posts are handled in the order they were sent, and
          // an event reaches the page before the reply of the call that sent it, so the refused
          // ones would have been emitted by the time of its answer.
          window.__varnwick.invoke('e2e_emit', {event: 'operation-progress', payload: {operationId: 'bridge'}})
            .then(() => end(JSON.stringify(seen) === '["bridge"]' || seen), (e) => end(['rejected', e]));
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
          // The navigation's policy is decided on the native side before a call made after it is
          // answered there; the page is then drawn twice, still the same.
          const before = location.href;
          location.href = 'https://example.invalid/';
          const same = () => requestAnimationFrame(() => requestAnimationFrame(
            () => done(location.href === before || location.href)));
          window.__varnwick.invoke('e2e_round_trip', {}).then(same, same);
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


def shrink_window(driver):
    driver.s("POST", "/window/rect", {"width": 300, "height": 200})
    inner = driver.execute("return [window.innerWidth, window.innerHeight]")
    driver.s("POST", "/window/rect", {"width": 1180, "height": 800})
    return inner == [640, 540], inner
