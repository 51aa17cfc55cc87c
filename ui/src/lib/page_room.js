// The room the main page's content shows in: the window between the bottom
// of the sticky header and the top of the fixed footer, which both lie over
// the page. The browser knows nothing of them and takes a box under either
// for shown; what must be seen is scrolled into this room instead.

// How far the window must scroll (negative: up) for a box to show whole
// between the sticky header (`viewTop`) and the fixed footer (`viewBottom`),
// both in the window's coordinates, with `margin` to spare: 0 when it does.
// A box taller than the room shows from its top.
export function scrollToShowWhole({ top, bottom }, viewTop, viewBottom, margin = 8) {
  const roomTop = viewTop + margin;
  const roomBottom = viewBottom - margin;
  if (bottom > roomBottom) return Math.min(bottom - roomBottom, top - roomTop);
  if (top < roomTop) return top - roomTop;
  return 0;
}

// The whole pixels a scroll of `by` takes: the browser scrolls by whole
// pixels, and boxes stand at fractions of one. A shortfall under one pixel
// counts as none, since a scroll cannot make it up.
export function wholeScroll(by) {
  if (Math.abs(by) < 1) return 0;
  return by > 0 ? Math.ceil(by) : Math.floor(by);
}

// The room in the window's coordinates, as the page is laid out now.
export function pageRoom() {
  return {
    top: document.querySelector('header')?.getBoundingClientRect().bottom ?? 0,
    bottom: document.querySelector('footer')?.getBoundingClientRect().top ?? window.innerHeight
  };
}
