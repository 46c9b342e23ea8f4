#pragma once
// The page side of the command bridge, injected into the top frame before any page script runs.
// It gives the front end window.__varnwick = { invoke(name, args), listen(event, handler) } and
// the shell window.__varnwick_native.{settle, deliver}, through which replies and events return.
//
// Every frame of the page can post to the message handler, and WebKitGTK does not say which one
// did. So the script carries a key of the shell's, drawn afresh for each run, and signs each call
// with it; the shell drops any message without it. Only this script holds the key: it lives in
// the closure, its post function is bound before page script could replace it, and subframes
// never get the script.

#include <string>
#include <string_view>

#include "app/shell/js_text.h"

namespace varnwick::shell {

inline constexpr std::string_view kBridgeScriptHead = R"js((() => {
  'use strict';
  if (window.__varnwick) return;
  const key = )js";

inline constexpr std::string_view kBridgeScriptBody = R"js(;
  const channel = window.webkit.messageHandlers.varnwick;
  const post = channel.postMessage.bind(channel);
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
      post({ id, name: String(name), args: text, key });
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

// The script with the run's key in it.
inline std::string bridge_script(std::string_view key) {
  return std::string(kBridgeScriptHead) + js_string_literal(key) + std::string(kBridgeScriptBody);
}

}  // namespace varnwick::shell
