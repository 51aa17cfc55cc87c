// A stand-in for shell.js in component tests: records every call in order,
// answers commands from per-command responders, and fires events to the
// registered handlers.

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

class FakeShell {
  calls = [];
  #responders = new Map();
  #handlers = new Map();
  #pending = new Map();

  reset() {
    this.calls = [];
    this.#responders.clear();
    this.#handlers.clear();
    this.#pending.clear();
  }

  // answer(args) gives the command's value; throwing, or a rejected promise,
  // fails the call with that error.
  respond(cmd, answer) {
    this.#responders.set(cmd, answer);
  }

  // The command's next call waits until the test settles it through the
  // returned handle: hold('load_settings').resolve(value) or .reject('text').
  // Holds queue up, one per call.
  hold(cmd) {
    const d = deferred();
    if (!this.#pending.has(cmd)) this.#pending.set(cmd, []);
    this.#pending.get(cmd).push(d);
    return d;
  }

  invoked(cmd) {
    return this.calls.filter((c) => c.kind === 'invoke' && c.name === cmd);
  }

  emitted(event) {
    return this.calls.filter((c) => c.kind === 'emit' && c.name === event);
  }

  listening(event) {
    return this.#handlers.get(event)?.size ?? 0;
  }

  fire(event, payload) {
    for (const entry of [...(this.#handlers.get(event) ?? [])]) {
      if (entry.once) this.#handlers.get(event).delete(entry);
      entry.handler({ event, payload });
    }
  }

  #register(event, handler, once) {
    const entry = { handler, once };
    if (!this.#handlers.has(event)) this.#handlers.set(event, new Set());
    this.#handlers.get(event).add(entry);
    return () => {
      this.calls.push({ kind: 'unlisten', name: event });
      this.#handlers.get(event)?.delete(entry);
    };
  }

  module = {
    invoke: (cmd, args = {}) => {
      this.calls.push({ kind: 'invoke', name: cmd, args });
      const held = this.#pending.get(cmd)?.shift();
      if (held) return held.promise;
      const answer = this.#responders.get(cmd);
      if (!answer) return Promise.resolve(null);
      try {
        return Promise.resolve(answer(args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    emit: (event, payload) => {
      this.calls.push({ kind: 'emit', name: event, payload });
      return Promise.resolve();
    },
    listen: (event, handler) => {
      this.calls.push({ kind: 'listen', name: event });
      return Promise.resolve(this.#register(event, handler, false));
    },
    once: (event, handler) => {
      this.calls.push({ kind: 'once', name: event });
      return Promise.resolve(this.#register(event, handler, true));
    },
    // The window and dialog operations are recorded, and answered, like
    // commands under these names.
    setWindowSize: (width, height) => this.module.invoke('window:set-size', { width, height }),
    closeWindow: () => this.module.invoke('window:close', {}),
    openDialog: (options) => this.module.invoke('dialog:open', options),
    errorText: (e) => (typeof e === 'string' ? e : (e?.message ?? ''))
  };
}

export const fake = new FakeShell();
