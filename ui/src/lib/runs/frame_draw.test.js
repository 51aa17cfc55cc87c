import { expect, test } from 'vitest';
import { FrameDraw } from './frame_draw.js';

// A frame source, timers and a clock moved by hand.
function clocks() {
  const frames = new Map();
  const timeouts = new Map();
  let next = 1;
  let time = 0;
  const c = {
    frames,
    timeouts,
    frame: { request: (f) => (frames.set(next, f), next++), cancel: (id) => frames.delete(id) },
    timers: { set: (f, ms) => (timeouts.set(next, { f, at: time + ms }), next++), clear: (id) => timeouts.delete(id) },
    clock: () => time,
    nextFrame() {
      const [id, f] = [...frames][0] ?? [];
      if (f) (frames.delete(id), f());
    },
    // Moves the clock on by `ms`, firing the timers due meanwhile.
    advance(ms) {
      time += ms;
      for (const [id, t] of [...timeouts]) {
        if (t.at <= time && timeouts.delete(id)) t.f();
      }
    }
  };
  return c;
}

test('many requests draw once at the next frame, or by the timer when no frame comes', () => {
  const c = clocks();
  let draws = 0;
  const d = new FrameDraw(() => draws++, { ...c, minGapMs: 0 });
  for (let i = 0; i < 50; i++) d.request();
  expect(draws).toBe(0);
  c.nextFrame();
  expect(draws).toBe(1);
  c.advance(1000);
  expect(draws).toBe(1);

  d.request();
  c.advance(100);
  expect(draws).toBe(2);
  c.nextFrame();
  expect(draws).toBe(2);
  expect(c.frames.size + c.timeouts.size).toBe(0);
});

test('a draw comes no sooner than the gap after the last one', () => {
  const c = clocks();
  let draws = 0;
  const d = new FrameDraw(() => draws++, { ...c, minGapMs: 100 });
  d.request();
  c.nextFrame();
  expect(draws).toBe(1);
  c.advance(30);
  d.request();
  c.nextFrame();
  c.advance(60);
  expect(draws).toBe(1);
  c.advance(10);
  expect(c.frames.size).toBe(1);
  c.nextFrame();
  expect(draws).toBe(2);
});

test('now draws only what is pending; cancel drops it', () => {
  const c = clocks();
  let draws = 0;
  const d = new FrameDraw(() => draws++, c);
  d.now();
  expect(draws).toBe(0);
  d.request();
  d.now();
  expect(draws).toBe(1);
  d.request();
  d.cancel();
  c.nextFrame();
  c.advance(1000);
  expect(draws).toBe(1);
});
