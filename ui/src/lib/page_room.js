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

// Keeps the focus the page shows, with its ring, in the room: an
// attachment for the element that holds the page. The browser scrolls a
// focused control into the window, but counts one under the header as
// shown. The frame after the focus moved, once the browser has scrolled, the
// window is scrolled by the whole pixels that bring the control clear of
// the header and the footer, with a margin wider than its ring. The page is
// not scrolled for the header's and the footer's own controls, always in
// view, nor for a control a click focused, shown without a ring: it stays
// under the pointer, which a scroll would move off it before the click ends.
export function focusKeptInRoom(node) {
  let frame = null;
  function reveal() {
    frame = null;
    const focused = document.activeElement;
    if (!focused || !node.contains(focused) || focused.closest('header, footer')) return;
    if (!focused.matches(':focus-visible')) return;
    const { top, bottom } = pageRoom();
    const by = wholeScroll(scrollToShowWhole(focused.getBoundingClientRect(), top, bottom));
    if (by !== 0) window.scrollBy({ top: by });
  }
  function moved() {
    frame ??= requestAnimationFrame(reveal);
  }
  node.addEventListener('focusin', moved);
  return () => {
    node.removeEventListener('focusin', moved);
    if (frame !== null) cancelAnimationFrame(frame);
  };
}
