// Byte counts and production file names as the panels show them. formatSize
// follows the engine's format_size, so the page and the report agree.

const KB = 1024;
const MB = 1024 * 1024;
const GB = 1024 * 1024 * 1024;

export function formatSize(n) {
  if (n >= GB) return `${(n / GB).toFixed(2)} GB`;
  if (n >= MB) return `${(n / MB).toFixed(2)} MB`;
  if (n >= KB) return `${(n / KB).toFixed(2)} KB`;
  return `${n} bytes`;
}

// A production file name cut after its first ".gpg": the panels name the
// encrypted file, whatever the back end's line adds after it.
export function shortenGpgName(s) {
  const at = s.indexOf('.gpg');
  return at < 0 ? s : s.slice(0, at + 4);
}
