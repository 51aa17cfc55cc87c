// Draws at most once per animation frame however often it is asked to: a run
// sends status lines faster than a screen shows them, and a page that drew
// each batch as it came would keep its one thread busy drawing while a click
// on Stop waited behind it. A window that is not shown gets no frames, so a
// timer draws when no frame has come within `fallbackMs`.
//
//   const draw = new FrameDraw(() => { ...copy the run's state to the page... });
//   draw.request();  // many times a frame: one draw
//   draw.now();      // draws what is pending at once (before a completion)
//   draw.cancel();   // drops what is pending

export class FrameDraw {
  #draw;
  #frame;
  #timers;
  #fallbackMs;
  #frameId = null;
  #timerId = null;

  constructor(
    draw,
    {
      frame = globalThis.requestAnimationFrame
        ? { request: (f) => globalThis.requestAnimationFrame(f), cancel: (id) => globalThis.cancelAnimationFrame(id) }
        : null,
      timers = { set: (f, ms) => setTimeout(f, ms), clear: (id) => clearTimeout(id) },
      fallbackMs = 100
    } = {}
  ) {
    this.#draw = draw;
    this.#frame = frame;
    this.#timers = timers;
    this.#fallbackMs = fallbackMs;
  }

  get pending() {
    return this.#timerId !== null;
  }

  request() {
    if (this.#timerId !== null) return;
    const run = () => this.now();
    this.#timerId = this.#timers.set(run, this.#frame ? this.#fallbackMs : 0);
    if (this.#frame) this.#frameId = this.#frame.request(run);
  }

  now() {
    const wasPending = this.pending;
    this.cancel();
    if (wasPending) this.#draw();
  }

  cancel() {
    if (this.#frameId !== null) this.#frame.cancel(this.#frameId);
    if (this.#timerId !== null) this.#timers.clear(this.#timerId);
    this.#frameId = null;
    this.#timerId = null;
  }
}
