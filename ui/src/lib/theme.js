// Each page's light/dark switch: the class `dark` on the document's root
// element, taken from the system scheme when the page mounts, never stored.

export function systemPrefersDark() {
  return typeof window !== 'undefined' && typeof window.matchMedia === 'function'
    ? window.matchMedia('(prefers-color-scheme: dark)').matches
    : false;
}

export function applyDarkClass(dark) {
  document.documentElement.classList.toggle('dark', dark);
}
