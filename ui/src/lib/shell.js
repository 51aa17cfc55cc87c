// The only module that touches the desktop shell's native bridge. Every page
// reaches the back end through these functions, and component tests replace
// this module with a recording fake.
//
// The bridge the shell injects into every page before its own scripts run,
// as `window.__VESK_BRIDGE__`:
//
//   invoke(command, args)  -> Promise of the command's JSON answer (null for a
//                             command whose success carries nothing); rejects
//                             with the command's error text, a plain string
//   emit(event, payload)   -> Promise, settled once the event is handed over;
//                             every window receives it, this one included
//   listen(event, handler) -> Promise of an unlisten function; handler gets
//                             { event, payload }
//   once(event, handler)   -> as listen, removed before its first call
//   setSize(width, height) -> Promise; this window's size in logical pixels
//   close()                -> Promise; closes this window
//   open(options)          -> Promise of null (cancelled), one path or a list
//                             of paths; options { directory, multiple,
//                             filters: [{ name, extensions }] }
//
// An `app-launched` event that arrives before any listener exists is kept by
// the bridge and handed to the first listener registered for it.

function call(method, ...args) {
  try {
    const bridge = typeof window === 'undefined' ? undefined : window.__VESK_BRIDGE__;
    if (!bridge) throw 'The application bridge is not available';
    return Promise.resolve(bridge[method](...args));
  } catch (e) {
    return Promise.reject(e);
  }
}

export const invoke = (command, args = {}) => call('invoke', command, args);
export const emit = (event, payload) => call('emit', event, payload);
export const listen = (event, handler) => call('listen', event, handler);
export const once = (event, handler) => call('once', event, handler);
export const setWindowSize = (width, height) => call('setSize', width, height);
export const closeWindow = () => call('close');
export const openDialog = (options) => call('open', options);

// The text form of a failed call: the bridge rejects with the error text
// itself; anything else is turned into its message, or '' when it has none.
export function errorText(e) {
  if (e === null || e === undefined) return '';
  if (typeof e === 'string') return e;
  if (typeof e.message === 'string') return e.message;
  return String(e);
}
