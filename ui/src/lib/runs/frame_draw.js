// Draws at most once per animation frame, and at most once per `minGapMs`,
// however often it is asked to: a run sends status lines faster than anyone
// reads them, and a page that drew each batch as it came would keep its one
// thread busy drawing while a click on Pause or Stop waited behind it. A
// window that is not shown gets no frames, so a timer draws when no frame
// has come within `fallbackMs`.
//
//   const draw = new FrameDraw(() => { ...copy the run's state to the page... });
//   draw.request();  // many times a frame: one draw
//   draw.now();      // draws what is pending at once (before a completion)
//   draw.cancel();   // drops what is pending

export class FrameDraw {
  #draw;
  #frame;
  #timers;
  #clock;
  #fallbackMs;
  #minGapMs;
  #pending = false;
  #last = -Infinity;
  #frameId = null;
  #timerId = null;

  constructor(
    draw,
    {
      frame = globalThis.requestAnimationFrame
        ? { request: (f) => globalThis.requestAnimationFrame(f), cancel: (id) => globalThis.cancelAnimationFrame(id) }
        : null,
      timers = { set: (f, ms) => setTimeout(f, ms), clear: (id) => clearTimeout(id) },
      clock = () => performance.now(),
      fallbackMs = 100,
      minGapMs = 100
    } = {}
  ) {
    this.#draw = draw;
    this.#frame = frame;
    this.#timers = timers;
    this.#clock = clock;
    this.#fallbackMs = fallbackMs;
    this.#minGapMs = minGapMs;
  }

  get pending() {
    return this.#pending;
  }

  request() {
    if (this.#pending) return;
    this.#pending = true;
    const wait = this.#last + this.#minGapMs - this.#clock();
    if (wait > 0) {
      this.#timerId = this.#timers.set(() => this.#askFrame(), wait);
    } else {
      this.#askFrame();
    }
  }

  #askFrame() {
    const run = () => this.now();
    this.#timerId = this.#timers.set(run, this.#frame ? this.#fallbackMs : 0);
    if (this.#frame) this.#frameId = this.#frame.request(run);
  }

  now() {
    const wasPending = this.#pending;
    this.cancel();
    if (!wasPending) return;
    this.#last = this.#clock();
    this.#draw();
  }

  cancel() {
    if (this.#frameId !== null) this.#frame.cancel(this.#frameId);
    if (this.#timerId !== null) this.#timers.clear(this.#timerId);
    this.#frameId = null;
    this.#timerId = null;
    this.#pending = false;
  }
}
