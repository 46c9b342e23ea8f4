#pragma once
// The page side of the command bridge, injected into the top frame before any page script runs.
// It gives the front end window.__varnwick = { invoke(name, args), listen(event, handler) } and
// the shell window.__varnwick_native.{settle, deliver}, through which replies and events return.

namespace varnwick::shell {

inline constexpr const char* kBridgeScript = R"js((() => {
  'use strict';
  if (window.__varnwick) return;
  const channel = window.webkit.messageHandlers.varnwick;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  const invoke = (name, args) => new Promise((resolve, reject) => {
    let text;
    try {
      text = args === undefined ? '{}' : JSON.stringify(args);
    } catch (e) {
      reject(String(e));
      return;
    }
    if (typeof text !== 'string') text = '{}';
    const id = nextId++;
    pending.set(id, { resolve, reject });
    try {
      channel.postMessage({ id, name: String(name), args: text });
    } catch (e) {
      pending.delete(id);
      reject(String(e));
    }
  });

  const listen = (event, handler) => {
    const name = String(event);
    if (typeof handler !== 'function') throw new TypeError('listen needs a function');
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    const entry = { handler };
    set.add(entry);
    return () => { set.delete(entry); };
  };

  const settle = (id, ok, text) => {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    let value;
    try {
      value = JSON.parse(text);
    } catch (e) {
      call.reject(String(e));
      return;
    }
    (ok ? call.resolve : call.reject)(value);
  };

  const deliver = (event, text) => {
    const set = listeners.get(event);
    if (!set || set.size === 0) return;
    let payload;
    try {
      payload = JSON.parse(text);
    } catch (e) {
      return;
    }
    for (const entry of [...set]) {
      try {
        entry.handler(payload);
      } catch (e) {
        console.error(e);
      }
    }
  };

  const fixed = (value) => ({ value: Object.freeze(value), writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, '__varnwick', fixed({ invoke, listen }));
  Object.defineProperty(window, '__varnwick_native', fixed({ settle, deliver }));
})();
)js";

}  // namespace varnwick::shell
