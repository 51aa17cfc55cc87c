import { describe, expect, test } from 'vitest';
import { filePercent, inProgressRows, reduceBatch, reduceCopyWork, reduceFileProgress } from './progress.js';

const fp = (id, done, total, extra = {}) => ({
  file_id: id,
  filename: id.split('/').pop(),
  bytes_done: done,
  bytes_total: total,
  is_complete: false,
  is_verifying: false,
  ...extra
});
const line = (filename, done = 0, total = 0) => ({ done, total, filename });
const MiB = 1024 * 1024;

test.each([
  [0, 0, 0],
  [5, 0, 0],
  [1, 3, 33],
  [2, 3, 67],
  [10, 10, 100]
])('file percent of %i of %i is %i', (done, total, want) => {
  expect(filePercent(done, total)).toBe(want);
});

describe('file-progress', () => {
  test('appends, replaces in place, drops on completion', () => {
    let files = reduceFileProgress([], fp('/a/big.bin', 75 * MiB, 150 * MiB));
    files = reduceFileProgress(files, fp('/b/other.bin', 1, 2));
    files = reduceFileProgress(files, fp('/a/big.bin', 150 * MiB, 150 * MiB, { is_verifying: true }));
    expect(files.map((f) => [f.id, f.is_verifying])).toEqual([
      ['/a/big.bin', true],
      ['/b/other.bin', false]
    ]);
    files = reduceFileProgress(files, fp('/a/big.bin', 0, 0, { is_complete: true }));
    expect(files.map((f) => f.id)).toEqual(['/b/other.bin']);
    // A completion for an item never seen changes nothing.
    expect(reduceFileProgress(files, fp('/zzz', 0, 0, { is_complete: true }))).toBe(files);
  });

  test('rows: running, verifying, unknown size, production names cut after .gpg', () => {
    const files = [
      { id: '/a', filename: 'big.bin', bytes_done: 75 * MiB, bytes_total: 150 * MiB, is_verifying: false },
      { id: '/b', filename: 'v.bin', bytes_done: 1, bytes_total: 1, is_verifying: true },
      { id: 'u', filename: 'stream', bytes_done: 4096, bytes_total: 0, is_verifying: false },
      { id: 'g', filename: '0001.gpg_part3', bytes_done: 0, bytes_total: 10, is_verifying: false }
    ];
    const rows = inProgressRows(files, [{ key: 'a.txt', phase: 'Copying' }]);
    expect(rows.map((r) => [r.tone, r.text])).toEqual([
      ['accent', '▶ big.bin  75.00 MB / 150.00 MB (50%)'],
      ['warn', '⟳ v.bin  Verifying...'],
      ['accent', '▶ stream  4.00 KB / 0 bytes (0%)'],
      ['accent', '▶ 0001.gpg  0 bytes / 10 bytes (0%)'],
      ['warn', '⟳ a.txt  Copying...']
    ]);
  });
});

test.each([
  [{ progressPercent: 0 }, { done: 1, total: 3 }, 33, 3],
  [{ progressPercent: 40 }, { done: 0, total: 0 }, 40, 0],
  [{ progressPercent: 10 }, { done: 5, total: 4 }, 100, 4]
])('copy-work %j + %j gives %i %%', (state, w, percent, total) => {
  expect(reduceCopyWork(state, w)).toEqual({ progressPercent: percent, lastWorkTotal: total });
});

describe('batch lines, Copy and Move tabs', () => {
  const start = { progressPercent: 0, lastWorkTotal: 0, stageEntries: [] };

  test.each([
    ['copy', 'Copied a.txt (3 of 10)'],
    ['move', 'Moved a.txt (3 of 10)']
  ])('%s: a stage, then its outcome', (tab, logged) => {
    const s1 = reduceBatch(start, [line('Copying a.txt')], tab);
    expect(s1.stageEntries).toEqual([{ key: 'a.txt', phase: 'Copying' }]);
    expect(s1.logs).toEqual([]);
    expect(inProgressRows([], s1.stageEntries)[0].text).toBe('⟳ a.txt  Copying...');
    const s2 = reduceBatch({ ...start, stageEntries: s1.stageEntries }, [line('a.txt', 3, 10)], tab);
    expect(s2.stageEntries).toEqual([]);
    expect(s2.logs).toEqual([logged]);
    expect(s2.progressPercent).toBe(30);
  });

  test('failure, phase replaced in place, a line without a space ignored', () => {
    const s = reduceBatch(
      start,
      [line('Copying a.txt'), line('Copying b.bin'), line('Verifying a.txt'), line('Scanning'), line('Failed: b.bin', 4, 10)],
      'copy'
    );
    expect(s.stageEntries).toEqual([{ key: 'a.txt', phase: 'Verifying' }]);
    expect(s.logs).toEqual(['✗ Failed b.bin (4 of 10)']);
  });

  // A failed item is logged as failed with its reason, never as copied, and
  // closes its own stage even when a name holds ": " or begins another's.
  test.each([
    ['a download with its reason', ['missing.bin'], 'Failed: missing.bin: HTTP error 404', ['✗ Failed missing.bin: HTTP error 404 (2 of 3)'], []],
    ['the longest name that begins the line', ['a', 'a: b.txt'], 'Failed: a: b.txt: Read error', ['✗ Failed a: b.txt: Read error (2 of 3)'], ['a']],
    ['a whole-line name wins', ['x: y', 'x'], 'Failed: x: y', ['✗ Failed x: y (2 of 3)'], ['x']],
    ['no stage of its own', ['other.bin'], 'Failed: gone.bin: Hash mismatch', ['✗ Failed gone.bin: Hash mismatch (2 of 3)'], ['other.bin']]
  ])('failed line: %s', (_, keys, failed, logs, left) => {
    const stageEntries = keys.map((key) => ({ key, phase: 'Copying' }));
    const s = reduceBatch({ ...start, stageEntries }, [line(failed, 2, 3)], 'copy');
    expect(s.logs).toEqual(logs);
    expect(s.stageEntries.map((e) => e.key)).toEqual(left);
  });

  // The log says what the item's result says, whatever the tab's verb.
  test.each([
    ['skipped by the conflict rule', 'copy', 'Skipped: doc8.txt: destination file already exists', '⊘ Skipped doc8.txt: destination file already exists (2 of 3)', ['a.txt']],
    ['a local hash mismatch', 'copy', 'Failed: a.txt: Hash mismatch!', '✗ Failed a.txt: Hash mismatch! (2 of 3)', []],
    ['kept both, under a new name', 'copy', 'Copied: a.txt as a_1.txt', 'Copied a.txt as a_1.txt (2 of 3)', []],
    ['a move whose source stayed', 'move', 'Source kept: a.txt: could not remove it', '⚠ Source kept a.txt: could not remove it (2 of 3)', []],
    ['a download on the Move tab is copied', 'move', 'Copied: page.html', 'Copied page.html (2 of 3)', ['a.txt']],
    ['moved', 'move', 'Moved: a.txt', 'Moved a.txt (2 of 3)', []],
    ['a name that only begins with an outcome word', 'copy', 'Skipped:notes.txt', 'Copied Skipped:notes.txt (2 of 3)', ['a.txt']]
  ])('outcome line: %s', (_, tab, status, logged, left) => {
    const s = reduceBatch({ ...start, stageEntries: [{ key: 'a.txt', phase: 'Verifying' }] }, [line(status, 2, 3)], tab);
    expect(s.logs).toEqual([logged]);
    expect(s.stageEntries.map((e) => e.key)).toEqual(left);
  });

  // A fast run's batch: only the newest lines are written out, and the
  // stages and the bar come out as they would line by line.
  test('a large batch keeps its newest lines to log', () => {
    const entries = [];
    for (let i = 0; i < 1200; i++) entries.push(line(`Copying f${i}`), line(`f${i}`, i + 1, 2000));
    entries.push(line('Copying last'), line('Failed: f5: gone', 1201, 2000));
    const all = reduceBatch(start, entries, 'copy');
    const kept = reduceBatch(start, entries, 'copy', 500);
    expect(all.logs).toHaveLength(1201);
    expect(kept.logs).toEqual(all.logs.slice(-500));
    expect(kept.logs.at(-1)).toBe('✗ Failed f5: gone (1201 of 2000)');
    expect(kept.stageEntries).toEqual([{ key: 'last', phase: 'Copying' }]);
    expect(kept.progressPercent).toBe(60);
    expect(reduceBatch(start, entries.slice(0, 2), 'copy', 500).logs).toEqual(['Copied f0 (1 of 2000)']);
  });

  test('entries drive the bar only until copy-work has a total', () => {
    const s = reduceBatch({ ...start, progressPercent: 33, lastWorkTotal: 3 }, [line('x', 2, 3)], 'copy');
    expect(s.progressPercent).toBe(33);
  });
});

describe('batch lines, iCloud tab', () => {
  const start = { progressPercent: 0, lastWorkTotal: 0, stageEntries: [] };
  test.each([
    ['zipping then zip failed with its error', [line('Zipping acct1'), line('Zip failed acct1: disk full')], [], ['Zip failed acct1: disk full']],
    ['zipped with no entry is still logged', [line('Zipped acct2')], [], ['Zipped acct2']],
    ['downloading lists nothing', [line('Downloading x.gpg')], [], []],
    ['a line ending in ... is logged', [line('Decrypting bundle...')], [], ['Decrypting bundle...']],
    ['decrypting, then done', [line('Decrypting x'), line('Done: x', 2, 5)], [], ['Done: x (2 of 5)']],
    ['stage kept', [line('Merging y'), line('Zipping y')], [{ key: 'y', phase: 'Zipping' }], []],
    ['other counted line logged as is', [line('Fetched 3', 1, 4)], [], ['Fetched 3']]
  ])('%s', (_, entries, stages, logs) => {
    const s = reduceBatch(start, entries, 'icloud');
    expect(s.stageEntries).toEqual(stages);
    expect(s.logs).toEqual(logs);
  });

  test('a production always lets the entries drive the bar', () => {
    expect(reduceBatch(start, [line('Done: x', 2, 5)], 'icloud').progressPercent).toBe(40);
  });
});
