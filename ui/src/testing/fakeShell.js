// A stand-in for the desktop shell's bridge (window.__varnwick) in unit tests: it records every
// call, answers each command by a handler the test sets, and plays events to the listeners.
// A command without a handler is refused with the bridge's own "not found" text.

export function deferred() {
  let resolve
  let reject
  const promise = new Promise((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

export function installFakeShell() {
  const handlers = new Map()
  const listeners = new Map()
  const shell = {
    calls: [],
    // handler(args) answers the call: its value (or the promise's) resolves it, a throw rejects it.
    on(command, handler) {
      handlers.set(command, typeof handler === 'function' ? handler : () => handler)
      return shell
    },
    fail(command, failure) {
      return shell.on(command, () => {
        throw failure
      })
    },
    callsOf(command) {
      return shell.calls.filter((c) => c.command === command).map((c) => c.args)
    },
    emit(event, payload) {
      for (const handler of [...(listeners.get(event) ?? [])]) handler(payload)
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0
    },
  }
  window.__varnwick = {
    invoke(command, args) {
      // The real bridge sends the arguments as JSON text: record what would cross it.
      shell.calls.push({ command, args: JSON.parse(JSON.stringify(args)) })
      const handler = handlers.get(command)
      if (!handler) return Promise.reject(`Command ${command} not found`)
      return new Promise((resolve) => resolve(handler(args)))
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set())
      const entry = (payload) => handler(payload)
      listeners.get(event).add(entry)
      return () => listeners.get(event).delete(entry)
    },
  }
  return shell
}

export function preferencesView(preferences = {}, extra = {}) {
  return {
    preferences: {
      language: 'en',
      theme: 'dark',
      onboardingCompleted: false,
      wowDirectories: [],
      selectedInstallation: null,
      ...preferences,
    },
    dataDirectory: '/home/player/VarnwickData',
    writable: true,
    warningKey: null,
    ...extra,
  }
}

// Lets every pending promise callback run.
export const settle = () => new Promise((resolve) => setTimeout(resolve, 0))
