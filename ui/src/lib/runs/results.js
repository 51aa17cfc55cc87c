// The results panels' rules: the filters, the counters, and what each detail
// row shows. Plain functions over the summaries as the back end sends them.
//
// The Apple match flags are null for a file without an Apple CSV; only an
// explicit false is a failure.

export const filterLabels = {
  all: 'All files',
  verified: 'Verified',
  failed: 'Failed',
  skipped: 'Skipped',
  meta: 'Meta warnings'
};

const isText = (v) => typeof v === 'string' && v !== '';

export const resultFilters = {
  all: () => true,
  // As the rows are marked: a file verified whose result failed a later
  // step (its sync, its journal line) is a failure.
  verified: (r) => r.verified === true && !isText(r.error),
  failed: (r) => (!r.verified || isText(r.error)) && !r.skipped && !r.unverified,
  skipped: (r) => r.skipped === true,
  meta: (r) => isText(r.metadata_error)
};

// The positions of the rows that pass the filter, in order. Positions, not
// copies, so a list of 100,000 rows is filtered without copying any row.
export function filteredIndices(rows, filter) {
  const pass = resultFilters[filter] ?? resultFilters.all;
  if (!Array.isArray(rows)) return [];
  if (pass === resultFilters.all) return Array.from({ length: rows.length }, (_, i) => i);
  const out = [];
  for (let i = 0; i < rows.length; i++) if (pass(rows[i])) out.push(i);
  return out;
}

export function toggleFilter(current, key) {
  return current === key ? 'all' : key;
}

// The link beside "File Details" while a filter is on.
export function filterLinkText(filter, shown, total) {
  return `${filterLabels[filter]} · ${shown} of ${total} — show all`;
}

// The counters of a copy or move summary. The results follow the hash mode
// of the run that made them, which the summary carries: changing the setting
// afterwards changes nothing shown. `hashMode`, the page's setting, stands
// in only for a summary that does not say.
export function copyCounters(summary, hashMode, filter) {
  const runMode = typeof summary.hash_mode === 'string' ? summary.hash_mode : hashMode;
  const n = (v) => (typeof v === 'number' ? v : 0);
  const rows = [
    { key: 'all', caption: 'Total Files', number: n(summary.total_files), tone: 'strong', titles: ['Show all files', 'Show all files'] },
    { key: 'verified', caption: 'Verified', number: n(summary.verified_count), tone: 'success', titles: ['Show only verified files', 'No verified files'] },
    { key: 'failed', caption: 'Failed', number: n(summary.failed_count), tone: 'danger', titles: ['Show only failed files', 'No failures'] },
    { key: 'skipped', caption: 'Skipped', number: n(summary.skipped_count), tone: 'warn', titles: ['Show only skipped files', 'Nothing skipped'] },
    { key: 'meta', caption: 'Meta Warnings', number: n(summary.meta_warning_count), tone: 'warn', titles: ['Show only files with metadata warnings', 'No metadata warnings'] }
  ];
  return rows
    .filter((c) => !(c.key === 'verified' && runMode === 'no_hash'))
    .map((c) => ({
      key: c.key,
      caption: c.caption,
      number: c.number,
      tone: c.tone,
      faint: c.key !== 'all' && c.number === 0,
      disabled: c.key !== 'all' && c.number === 0,
      title: c.number > 0 ? c.titles[0] : c.titles[1],
      pressed: c.key !== 'all' && filter === c.key
    }));
}

export function chainCounters(summary) {
  const n = (v) => (typeof v === 'number' ? v : 0);
  return [
    { caption: 'Chain Verified', number: n(summary.icloud_chain_verified_count), tone: 'success' },
    { caption: 'Transit Failures', number: n(summary.icloud_transit_failures), tone: 'danger' },
    { caption: 'Not in CSV', number: n(summary.icloud_missing_from_csv), tone: 'warn' },
    { caption: 'Missing Evidence', number: n(summary.icloud_missing_from_disk), tone: 'danger' }
  ].map((c) => ({ ...c, faint: c.number === 0 }));
}

export function productionCounters(summary) {
  const n = (v) => (typeof v === 'number' ? v : 0);
  const zipFailed = Array.isArray(summary.zip_failures) ? summary.zip_failures.length : 0;
  return [
    { caption: 'Total Files', number: n(summary.total), tone: 'strong' },
    { caption: 'Hash Verified', number: n(summary.verified), tone: 'success' },
    { caption: 'Decrypted', number: n(summary.decrypted), tone: 'accent' },
    // Files kept side by side under a numbered name, as the help text says.
    { caption: 'File Name Conflicts', number: n(summary.renamed_count), tone: 'warn' },
    { caption: 'Failed', number: n(summary.failed), tone: 'danger' },
    { caption: 'Folders Zipped', number: n(summary.zipped), tone: 'accent' },
    { caption: 'Zip Failed', number: zipFailed, tone: 'danger' }
  ].map((c) => ({ ...c, faint: c.tone !== 'strong' && c.number === 0 }));
}

// The last component of a path: after its last slash or backslash.
export function baseName(path) {
  const text = String(path ?? '');
  const at = Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\'));
  return at < 0 ? text : text.slice(at + 1);
}

export function rowMark(r) {
  if (r.skipped) return '⊘';
  if (isText(r.error)) return '✗';
  if (r.unverified) return '?';
  return '✓';
}

// The row's colour: 'warn', 'danger' (with a danger background) or 'success'.
export function rowTone(r) {
  if (r.skipped || r.unverified) return 'warn';
  if (isText(r.error)) return 'danger';
  return 'success';
}

// The lines under a row's title and path, in order, each { tone, text } with
// an optional caption (the digest lines) or `cut` (one line, ellipsis).
export function rowLines(r) {
  const lines = [];
  if (isText(r.src_hash) && r.src_hash !== 'N/A') {
    lines.push({ tone: 'plain', caption: 'src\u00a0', text: r.src_hash });
  }
  if (isText(r.dest_hash) && r.dest_hash !== 'N/A') {
    lines.push({ tone: 'plain', caption: 'dest', text: r.dest_hash });
  }
  if (isText(r.skip_reason)) lines.push({ tone: 'warn', text: `Skipped: ${r.skip_reason}` });
  if (isText(r.error)) lines.push({ tone: 'danger', text: r.error });
  if (r.unverified) lines.push({ tone: 'warn', text: 'Not verified: no expected hash was given' });
  if (isText(r.metadata_error)) lines.push({ tone: 'warn', text: `⚠ ${r.metadata_error}` });
  if (isText(r.apple_hash)) {
    lines.push({ tone: 'faint', cut: true, text: `apple: ${r.apple_hash}` });
    if (r.full_chain_verified === true) lines.push({ tone: 'success', text: '✓ Chain of custody verified' });
    else if (r.full_chain_verified === false) lines.push({ tone: 'danger', text: '✗ Chain of custody broken' });
    if (r.src_matches_apple === false) {
      lines.push({ tone: 'danger', text: '✗ Transit failure: source hash does not match Apple hash' });
    }
    if (r.dest_matches_apple === false) {
      lines.push({ tone: 'danger', text: '✗ Copy failure: destination hash does not match Apple hash' });
    }
  } else if (r.apple_hash_missing === true) {
    lines.push({ tone: 'warn', text: '⚠ Not in Apple CSV' });
  }
  return lines;
}

// One production file's row.
export function productionRow(f) {
  const failed = isText(f.error);
  const collisions = Array.isArray(f.collisions) ? f.collisions : [];
  let hash = null;
  if (f.hash_verified === true) hash = { tone: 'success', text: 'hash OK' };
  else if (!failed) hash = { tone: 'danger', text: 'hash FAIL' };
  return {
    mark: failed ? '✗' : '✓',
    name: String(f.file_name ?? ''),
    collisionsText: collisions.length > 0 ? `${collisions.length} collision(s)` : '',
    collisions,
    hash,
    error: failed ? f.error : '',
    tone: failed ? 'danger' : collisions.length > 0 ? 'warn' : 'success'
  };
}
