// The agreement gate's two small rules: the version line and the end-of-text
// test that enables "Accept".

// "v" and the version, and the digest's first 16 characters with an
// ellipsis, joined by a spaced middle dot; each part only when it has a value.
export function eulaInfoLine(version, hash) {
  const parts = [];
  if (version) parts.push(`v${version}`);
  if (hash) parts.push(`${hash.slice(0, 16)}…`);
  return parts.join('  \u00b7  ');
}

export const scrollEndMargin = 16;

// Whether a box scrolled to `top`, showing `visible` of `full` pixels, is
// within the margin of its end. A text that fits is at its end at once.
export function atScrollEnd(top, visible, full) {
  return top + visible >= full - scrollEndMargin;
}
