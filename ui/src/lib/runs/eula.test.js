import { expect, test } from 'vitest';
import { atScrollEnd, eulaInfoLine } from './eula.js';

test.each([
  ['1.2', '0123456789abcdef0123', 'v1.2  ·  0123456789abcdef…'],
  ['1.2', '', 'v1.2'],
  ['', '0123456789abcdef0123', '0123456789abcdef…'],
  ['', '', '']
])('info line of %j %j', (v, h, want) => expect(eulaInfoLine(v, h)).toBe(want));

test.each([
  [0, 300, 200, true],
  [0, 300, 0, true],
  [690, 300, 1000, true],
  [680, 300, 1000, false]
])('scrolled %i with %i of %i visible: %s', (top, visible, full, want) => {
  expect(atScrollEnd(top, visible, full)).toBe(want);
});
