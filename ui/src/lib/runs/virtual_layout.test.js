import { expect, test } from 'vitest';
import { VirtualLayout } from './virtual_layout.js';

test('estimated rows, then measured ones, place the rows in view', () => {
  const l = new VirtualLayout(100000, () => 20);
  expect(l.total()).toBe(2000000);
  expect(l.range(0, 100, 0)).toEqual({ start: 0, end: 6 });
  expect(l.range(1000000, 100, 2)).toEqual({ start: 49998, end: 50008 });
  expect(l.range(5e9, 100, 0)).toEqual({ start: 99999, end: 100000 });
  expect(l.setSize(0, 120)).toBe(true);
  expect(l.setSize(0, 120)).toBe(false);
  expect(l.setSize(1, 0)).toBe(false);
  expect(l.offsetOf(1)).toBe(120);
  // The rows not measured yet follow the measured ones' ratio to their guess.
  expect(l.total()).toBe(120 * 100000);
  expect(l.range(110, 10, 0)).toEqual({ start: 0, end: 2 });
  expect(l.setSize(1, 40)).toBe(true);
  expect(l.offsetOf(2)).toBe(160);
  expect(l.total()).toBe(160 + 99998 * 80);
});

test('an empty list shows nothing', () => {
  const l = new VirtualLayout(0, () => 20);
  expect(l.total()).toBe(0);
  expect(l.range(0, 300, 5)).toEqual({ start: 0, end: 0 });
});
