// The only module that touches the desktop shell's native bridge. Every page
// reaches the back end through these functions, and component tests replace
// this module with a recording fake.
//
// The bridge the shell injects into every page before its own scripts run:
//
//   window.__VESK_BRIDGE__.invoke(cmd, args) -> Promise
//     Calls a command by name with one JSON object of arguments (camelCase
//     keys; {} when the command has none). Resolves with the command's JSON
//     answer (null for a command whose success carries nothing); rejects with
//     the command's error text as a plain string.
//   window.__VESK_BRIDGE__.emit(event, payload) -> Promise
//     Sends an event with a JSON payload to every window, this one included.
//     Resolves once the event has been handed over.
//   window.__VESK_BRIDGE__.listen(event, handler) -> Promise<unlisten>
//     Registers handler for an event from any source; handler receives
//     { event, payload }. Resolves with a function that removes the handler.
//     The last `app-launched` payload that arrived before any listener is
//     handed to the first listener registered for it.
//
// The window and dialog services are methods of the bridge:
//   setSize(width, height)  resize the calling window (logical px)
//   close()                 close the calling window
//   open({ directory, multiple, filters? })
//     filters: [{ name, extensions: ['csv'] }]; answers null when cancelled,
//     else one path text or a list of path texts.

function bridge() {
  const b = typeof window === 'undefined' ? undefined : window.__VESK_BRIDGE__;
  if (!b) throw 'The application bridge is not available';
  return b;
}

export function invoke(cmd, args = {}) {
  try {
    return Promise.resolve(bridge().invoke(cmd, args));
  } catch (e) {
    return Promise.reject(e);
  }
}

export function emit(event, payload) {
  try {
    return Promise.resolve(bridge().emit(event, payload));
  } catch (e) {
    return Promise.reject(e);
  }
}

export function listen(event, handler) {
  try {
    return Promise.resolve(bridge().listen(event, handler));
  } catch (e) {
    return Promise.reject(e);
  }
}

// As listen, but the handler is removed when the first event arrives, before
// it runs, so it can never run twice.
export async function once(event, handler) {
  let fired = false;
  let unlisten = null;
  const remove = () => {
    if (unlisten) {
      const u = unlisten;
      unlisten = null;
      u();
    }
  };
  unlisten = await listen(event, (e) => {
    if (fired) return;
    fired = true;
    remove();
    handler(e);
  });
  if (fired) remove();
  return () => {
    fired = true;
    remove();
  };
}

function call(method, ...args) {
  try {
    return Promise.resolve(bridge()[method](...args));
  } catch (e) {
    return Promise.reject(e);
  }
}

export function setWindowSize(width, height) {
  return call('setSize', width, height);
}

export function closeWindow() {
  return call('close');
}

export function openDialog(options) {
  return call('open', options);
}

// The text form of a failed call: the bridge rejects with the error text
// itself; anything else is turned into its message, or '' when it has none.
export function errorText(e) {
  if (e === null || e === undefined) return '';
  if (typeof e === 'string') return e;
  if (typeof e.message === 'string') return e.message;
  return String(e);
}
