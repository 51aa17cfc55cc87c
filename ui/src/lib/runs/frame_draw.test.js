import { expect, test } from 'vitest';
import { FrameDraw } from './frame_draw.js';

// A frame source and timers moved by hand.
function clocks() {
  const frames = new Map();
  const timeouts = new Map();
  let next = 1;
  const add = (map) => (f) => (map.set(next, f), next++);
  const fire = (map) => () => {
    const [id, f] = [...map][0] ?? [];
    if (f) (map.delete(id), f());
  };
  return {
    frame: { request: add(frames), cancel: (id) => frames.delete(id) },
    timers: { set: add(timeouts), clear: (id) => timeouts.delete(id) },
    frames, timeouts, nextFrame: fire(frames), timerFires: fire(timeouts)
  };
}

test('many requests draw once at the next frame, or by the timer when no frame comes', () => {
  const c = clocks();
  let draws = 0;
  const d = new FrameDraw(() => draws++, c);
  for (let i = 0; i < 50; i++) d.request();
  expect(draws).toBe(0);
  c.nextFrame();
  expect(draws).toBe(1);
  c.timerFires();
  expect(draws).toBe(1);

  d.request();
  c.timerFires();
  expect(draws).toBe(2);
  c.nextFrame();
  expect(draws).toBe(2);
  expect(c.frames.size + c.timeouts.size).toBe(0);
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
  c.timerFires();
  expect(draws).toBe(1);
});
