import { expect, test } from 'vitest';
import { copyCompletion, productionCompletion } from './completion.js';

const summary = (over = {}) => ({
  results: [],
  dir_errors: [],
  total_files: 4,
  verified_count: 3,
  failed_count: 0,
  unverified_count: 0,
  skipped_count: 0,
  meta_warning_count: 0,
  not_attempted_count: 0,
  report_error: null,
  moved_count: 0,
  move_error_count: 0,
  ...over
});
const copy = (over) => ({ success: true, stopped: false, status: 'completed', error: null, results: summary(), job_id: null, ...over });

test.each([
  ['stopped', copy({ success: false, stopped: true, status: 'stopped', job_id: '20261214-1130-ab12' }), 'copy', { kind: 'stopped', jobId: '20261214-1130-ab12' }],
  ['failed', copy({ success: false, status: 'failed', error: 'Directory not found: /x', results: null }), 'copy',
    { kind: 'failed', errorMessage: 'Directory not found: /x', logs: ['Error: Directory not found: /x'] }],
  ['failed without text', copy({ success: false, status: 'failed', results: null }), 'copy',
    { kind: 'failed', errorMessage: 'Unknown error', logs: ['Error: Unknown error'] }]
])('%s', (_, payload, tab, want) => {
  expect(copyCompletion(payload, tab)).toEqual(want);
});

test('a completed copy logs its warnings in order; move errors only on the Move tab', () => {
  const s = summary({
    report_note: 'The report at /r.txt was changed or replaced after this job wrote it, so it was kept as it is; this job\'s report is written to /r (1).txt instead.',
    records_note: '1 path(s) that this job\'s record names as its temporaries lie outside what it could have made, e.g. /v/x: they were left alone.',
    report_error: 'Failed to write report: x',
    skipped_count: 1,
    failed_count: 2,
    unverified_count: 3,
    meta_warning_count: 4,
    dir_errors: [['/d', 'e'], ['/f', 'g']],
    move_error_count: 5
  });
  const lines = [
    'Done! 4 files processed.',
    'ℹ The report at /r.txt was changed or replaced after this job wrote it, so it was kept as it is; this job\'s report is written to /r (1).txt instead.',
    'ℹ 1 path(s) that this job\'s record names as its temporaries lie outside what it could have made, e.g. /v/x: they were left alone.',
    '⚠ The report could not be written: Failed to write report: x',
    '⚠ 1 file(s) skipped.',
    '⚠ 2 file(s) failed.',
    '⚠ 3 download(s) had no expected hash, so they were not verified.',
    '⚠ 4 metadata warning(s).',
    '⚠ 2 directory metadata warning(s).'
  ];
  const c = copyCompletion(copy({ results: s }), 'copy');
  expect(c).toMatchObject({ kind: 'finished', success: true, errorMessage: '', logs: lines });
  expect(c.results).toEqual({ kind: 'copy', summary: s });
  expect(copyCompletion(copy({ results: s }), 'move').logs).toEqual([
    ...lines,
    '⚠ 5 file(s) copied and verified but could not be removed from source.'
  ]);
});

test('an interrupted copy keeps its results and says how many were not attempted', () => {
  const c = copyCompletion(
    copy({ success: false, status: 'interrupted', error: 'disk gone', results: summary({ not_attempted_count: 7 }) }),
    'copy'
  );
  expect(c).toMatchObject({
    kind: 'finished',
    success: false,
    errorMessage: 'Interrupted: disk gone',
    logs: ['✗ Interrupted: disk gone', '7 file(s) were not attempted. Use Resume to finish the job.']
  });
});

const prod = (over = {}) => ({
  total: 5, verified: 4, decrypted: 4, failed: 1, collision_count: 2, renamed_count: 0, zipped: 1,
  zip_failures: [{ folder: 'acct', error: 'disk full' }], files: [], report_path: '/r.txt', ...over
});

test.each([
  ['stopped', { success: false, stopped: true, error: null, results: null }, { kind: 'stopped', jobId: null }],
  ['failed', { success: false, stopped: false, error: 'bad passphrase', results: null },
    { kind: 'failed', errorMessage: 'bad passphrase', logs: ['Error: bad passphrase'] }],
  ['failed, no text', { success: false, stopped: false, error: null, results: null },
    { kind: 'failed', errorMessage: 'Unknown error', logs: ['Error: Unknown error'] }]
])('production %s', (_, payload, want) => {
  expect(productionCompletion(payload)).toEqual(want);
});

test('a finished production logs its counts without warning signs', () => {
  const c = productionCompletion({ success: true, stopped: false, error: null, results: prod() });
  expect(c.results.kind).toBe('production');
  expect(c.logs).toEqual([
    'Done! 5 files processed.',
    '1 file(s) failed.',
    '2 collision(s) skipped.',
    '1 account folder(s) failed to zip.',
    'Report saved: /r.txt'
  ]);
  const quiet = productionCompletion({ success: true, stopped: false, error: null,
    results: prod({ failed: 0, collision_count: 0, zip_failures: [], report_path: null }) });
  expect(quiet.logs).toEqual(['Done! 5 files processed.']);
});
