// A command fails with an AppError object {code, messageKey, context?} or, when the shell could
// not deliver the call or decode its arguments, with something else (usually a text). The page
// shows every failure by a message key; anything that is not an AppError reads as a lost
// connection to the native side.
const isAppError = (failure) =>
  failure !== null && typeof failure === 'object' && typeof failure.messageKey === 'string'

export const CONNECTION_ERROR = Object.freeze({ code: 'CONNECTION', messageKey: 'errors.connection' })

export function normalizeError(failure) {
  return isAppError(failure) ? failure : { ...CONNECTION_ERROR }
}

export function messageKeyOf(failure, fallback = CONNECTION_ERROR.messageKey) {
  return isAppError(failure) ? failure.messageKey : fallback
}
