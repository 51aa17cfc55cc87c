import { expect, test } from 'vitest';
import { scrollToShowWhole, wholeScroll } from './page_room.js';

test.each([
  ['cut by the footer: up until clear of it', { top: 370, bottom: 520 }, 62, 467, 61],
  ['clear of both', { top: 300, bottom: 450 }, 62, 467, 0],
  ['below the fold, nothing of it shown: up until whole', { top: 476, bottom: 619 }, 62, 467, 160],
  ['taller than the room: its top stays below the header', { top: 100, bottom: 900 }, 62, 467, 30],
  ['under the header: down until clear of it', { top: 40, bottom: 190 }, 62, 467, -30],
  ['above the window: down until whole', { top: -200, bottom: -50 }, 62, 467, -270]
])('a box between header and footer: %s', (_, rect, headerBottom, footerTop, by) => {
  expect(scrollToShowWhole(rect, headerBottom, footerTop)).toBe(by);
});

test.each([
  [0.6, 0],
  [-0.9, 0],
  [1.2, 2],
  [-1.2, -2],
  [3, 3]
])('a scroll of %s takes %s whole pixels', (by, whole) => {
  expect(wholeScroll(by)).toBe(whole);
});
