// What a store keeps of a view's reactive value and sends to the native side: a plain copy of
// what it held at that moment, so later edits in the view change neither.
export const deepCopy = (value) => JSON.parse(JSON.stringify(value))
