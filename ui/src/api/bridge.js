// The page's only way to the native side: the shell's command call and event subscription,
// which the shell injects as window.__varnwick before any page script runs.
function shell() {
  const bridge = typeof window === 'undefined' ? undefined : window.__varnwick
  if (!bridge) throw new Error('The desktop shell is not available')
  return bridge
}

// Resolves with the command's reply and rejects with its failure value: an AppError object, or a
// plain text when the arguments could not be decoded or the call could not be delivered.
export function invoke(command, args) {
  try {
    return Promise.resolve(shell().invoke(command, args))
  } catch (e) {
    return Promise.reject(e)
  }
}

// Subscribes to a native event; the callback receives each payload alone. Resolves to the
// function that ends the subscription.
export function listenEvent(event, callback) {
  return new Promise((resolve) => {
    const stop = shell().listen(event, (payload) => callback(payload))
    resolve(() => stop())
  })
}
