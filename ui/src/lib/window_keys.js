// Keys a whole window answers to.

// Esc closes the window, as a dialog's does; not a key another control has
// taken, nor one that ends an input method's composition.
export function closesOnKey(event) {
  if (event.key !== 'Escape' || event.defaultPrevented || event.isComposing) return false;
  return !(event.ctrlKey || event.altKey || event.metaKey || event.shiftKey);
}
