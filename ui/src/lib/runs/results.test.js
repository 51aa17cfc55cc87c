import { describe, expect, test } from 'vitest';
import {
  baseName, chainCounters, copyCounters, filterLinkText, filteredIndices, productionCounters,
  productionRow, rowLines, rowMark, rowTone, toggleFilter
} from './results.js';

const row = (over = {}) => ({
  source_path: '/ev/a.txt', dest_path: '/out/a.txt', file_size: 10, src_hash: 'aa', dest_hash: 'aa',
  verified: true, skipped: false, skip_reason: null, error: null, copy_time_ms: 1, metadata_error: null,
  apple_hash: null, src_matches_apple: null, dest_matches_apple: null, full_chain_verified: null,
  apple_hash_missing: false, moved: false, move_error: null, unverified: false, ...over
});

const rows = [
  row(),
  row({ verified: false, error: 'Hash mismatch', dest_hash: 'bb' }),
  row({ skipped: true, verified: false, skip_reason: 'exists' }),
  row({ skipped: true, verified: true, metadata_error: 'times' }),
  row({ verified: false, src_hash: 'N/A', unverified: true }),
  row({ error: 'the copy could not be forced to the drive: x' })
];

test.each([
  ['all', [0, 1, 2, 3, 4, 5]],
  ['verified', [0, 3]],
  ['failed', [1, 5]],
  ['skipped', [2, 3]],
  ['meta', [3]]
])('filter %s', (key, want) => {
  expect(filteredIndices(rows, key)).toEqual(want);
});

test('toggling a filter twice shows all again; the link counts the rows shown', () => {
  expect(toggleFilter('all', 'failed')).toBe('failed');
  expect(toggleFilter('failed', 'failed')).toBe('all');
  expect(toggleFilter('failed', 'skipped')).toBe('skipped');
  expect(filterLinkText('failed', 1, 4)).toBe('Failed · 1 of 4 — show all');
});

test('counters: zero is faint and disabled with its own tooltip; no Verified without hashing', () => {
  const s = { total_files: 4, verified_count: 3, failed_count: 1, skipped_count: 0, meta_warning_count: 0 };
  const c = copyCounters(s, 'full', 'failed');
  expect(c.map((x) => [x.caption, x.number, x.disabled, x.title, x.pressed])).toEqual([
    ['Total Files', 4, false, 'Show all files', false],
    ['Verified', 3, false, 'Show only verified files', false],
    ['Failed', 1, false, 'Show only failed files', true],
    ['Skipped', 0, true, 'Nothing skipped', false],
    ['Meta Warnings', 0, true, 'No metadata warnings', false]
  ]);
  expect(copyCounters(s, 'no_hash', 'all').map((x) => x.caption)).not.toContain('Verified');
  // The run's own mode wins over the setting changed after it.
  expect(copyCounters({ ...s, hash_mode: 'full' }, 'no_hash', 'all').map((x) => x.caption)).toContain('Verified');
  expect(copyCounters({ ...s, hash_mode: 'no_hash' }, 'full', 'all').map((x) => x.caption)).not.toContain('Verified');
  expect(copyCounters({ ...s, total_files: 0 }, 'full', 'all')[0].faint).toBe(false);
});

test('chain and production counters', () => {
  expect(chainCounters({ icloud_chain_verified_count: 2, icloud_transit_failures: 0, icloud_missing_from_csv: 1, icloud_missing_from_disk: 0 })
    .map((c) => [c.caption, c.number, c.faint])).toEqual([
    ['Chain Verified', 2, false], ['Transit Failures', 0, true], ['Not in CSV', 1, false], ['Missing Evidence', 0, true]
  ]);
  // Conflicts count the files renamed with a numbered suffix, not the
  // collisions met.
  const p = productionCounters({ total: 0, verified: 1, decrypted: 1, collision_count: 3, renamed_count: 0, failed: 0, zipped: 1, zip_failures: [{}, {}] });
  expect(p.map((c) => [c.caption, c.number, c.faint])).toEqual([
    ['Total Files', 0, false], ['Hash Verified', 1, false], ['Decrypted', 1, false], ['File Name Conflicts', 0, true],
    ['Failed', 0, true], ['Folders Zipped', 1, false], ['Zip Failed', 2, false]
  ]);
  const kept = productionCounters({ collision_count: 0, renamed_count: 1 }).find((c) => c.caption === 'File Name Conflicts');
  expect([kept.number, kept.faint]).toEqual([1, false]);
});

test.each([
  ['/a/b/c.txt', 'c.txt'],
  ['C:\\ev\\d.bin', 'd.bin'],
  ['C:\\ev/mixed\\e', 'e'],
  ['plain', 'plain'],
  ['/dir/', '']
])('base name of %s', (p, want) => expect(baseName(p)).toBe(want));

describe('copy rows', () => {
  test.each([
    ['verified', row(), '✓', 'success'],
    ['failed', row({ verified: false, error: 'x' }), '✗', 'danger'],
    ['skipped with error', row({ skipped: true, error: 'x' }), '⊘', 'warn'],
    ['unverified download', row({ verified: false, src_hash: 'N/A', unverified: true }), '?', 'warn']
  ])('%s', (_, r, mark, tone) => {
    expect(rowMark(r)).toBe(mark);
    expect(rowTone(r)).toBe(tone);
  });

  const texts = (r) => rowLines(r).map((l) => (l.caption ? `${l.caption} ${l.text}` : l.text));

  test.each([
    ['no hashing: neither digest line', row({ src_hash: 'N/A', dest_hash: 'N/A' }), []],
    ['digests', row(), ['src\u00a0 aa', 'dest aa']],
    ['unverified download', row({ src_hash: 'N/A', dest_hash: 'cc', unverified: true }), ['dest cc', 'Not verified: no expected hash was given']],
    ['skip, error, meta', row({ src_hash: 'N/A', dest_hash: 'N/A', skip_reason: 'exists', error: 'boom', metadata_error: 'times' }),
      ['Skipped: exists', 'boom', '⚠ times']],
    ['copy failure only', row({ src_hash: 'N/A', dest_hash: 'N/A', apple_hash: 'AP', src_matches_apple: true, dest_matches_apple: false, full_chain_verified: false }),
      ['apple: AP', '✗ Chain of custody broken', '✗ Copy failure: destination hash does not match Apple hash']],
    ['transit failure', row({ src_hash: 'N/A', dest_hash: 'N/A', apple_hash: 'AP', src_matches_apple: false, dest_matches_apple: null, full_chain_verified: false }),
      ['apple: AP', '✗ Chain of custody broken', '✗ Transit failure: source hash does not match Apple hash']],
    ['chain verified', row({ src_hash: 'N/A', dest_hash: 'N/A', apple_hash: 'AP', src_matches_apple: true, dest_matches_apple: true, full_chain_verified: true }),
      ['apple: AP', '✓ Chain of custody verified']],
    ['null flags show no failure', row({ src_hash: 'N/A', dest_hash: 'N/A', apple_hash: 'AP' }), ['apple: AP']],
    ['not in the CSV', row({ src_hash: 'N/A', dest_hash: 'N/A', apple_hash_missing: true }), ['⚠ Not in Apple CSV']]
  ])('%s', (_, r, want) => {
    expect(texts(r)).toEqual(want);
  });
});

test.each([
  ['two collisions, no error', { file_name: 'f.gpg', hash_verified: true, error: null, collisions: ['a', 'b'] },
    { mark: '✓', collisionsText: '2 collision(s)', hash: { tone: 'success', text: 'hash OK' }, error: '', tone: 'warn' }],
  ['an error hides hash FAIL', { file_name: 'g.gpg', hash_verified: false, error: 'Aborted', collisions: [] },
    { mark: '✗', collisionsText: '', hash: null, error: 'Aborted', tone: 'danger' }],
  ['unverified without error', { file_name: 'h.gpg', hash_verified: false, error: null, collisions: [] },
    { mark: '✓', collisionsText: '', hash: { tone: 'danger', text: 'hash FAIL' }, error: '', tone: 'success' }]
])('production row: %s', (_, f, want) => {
  expect(productionRow(f)).toMatchObject(want);
});
