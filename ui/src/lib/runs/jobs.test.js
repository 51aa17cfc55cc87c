import { expect, test } from 'vitest';
import { bannerView, deleteFailureMessage, deletedLogLine, resumeForm, stoppedPromptView } from './jobs.js';

const job = (over = {}) => ({
  id: '20261214-113000-ab12', created_at: '2026-12-14 11:30:00', sources: ['/ev/a'], destination: '/out',
  move_files: false, done_files: 3, failed_files: 0, last_status: 'stopped', last_error: null,
  last_activity: '2026-12-14 11:31:00', ...over
});

test.each([
  ['a stopped copy', job(), {
    title: 'Unfinished copy from 2026-12-14 11:30:00', where: '/ev/a → /out',
    doneLine: '3 file(s) already copied and verified will be kept. ', lastError: '', action: 'Resume' }],
  ['a completed copy with failures', job({ last_status: 'completed', failed_files: 2 }), {
    title: '2 file(s) failed in your last copy', where: '/ev/a → /out',
    doneLine: '3 file(s) already copied and verified. ', lastError: '', action: 'Retry Failed Files' }],
  ['an interrupted move, three sources', job({ move_files: true, last_status: 'interrupted', sources: ['/a', '/b', '/c'], last_error: 'disk gone' }), {
    title: 'Unfinished move from 2026-12-14 11:30:00', where: '/a (+2 more) → /out',
    doneLine: '3 file(s) already copied and verified will be kept. ', lastError: 'disk gone', action: 'Resume' }],
  ['nulls show as empty text', job({ created_at: null, destination: null, sources: [] }), {
    title: 'Unfinished copy from ', where: ' → ', reportNote: '' }],
  ['a report kept beside its path', job({ report_note: 'This job\'s report set aside from /r.txt is kept at /r (1).txt: another file was saved at the path while it stood aside.' }), {
    reportNote: 'This job\'s report set aside from /r.txt is kept at /r (1).txt: another file was saved at the path while it stood aside.' }]
])('banner: %s', (_, j, want) => {
  expect(bannerView(j)).toMatchObject(want);
});

test('a resumed job fills its own tab; URL texts become URL entries', () => {
  expect(resumeForm(job({ move_files: true, sources: ['/a', '/b'] }))).toEqual({
    tab: 'move', destination: '/out', moveSources: ['/a', '/b'], report: { enabled: false, path: '' }
  });
  const f = resumeForm(job({ sources: ['/a', 'https://h/x.zip', 'http://h/y', 'httpx'] }));
  expect(f.tab).toBe('copy');
  expect(f.sources.map((s) => [s.type, s.path, s.icloudEnabled, s.hashValue])).toEqual([
    ['path', '/a', false, ''], ['url', 'https://h/x.zip', false, ''], ['url', 'http://h/y', false, ''], ['path', 'httpx', false, '']
  ]);
});

// Everything the job asked for comes back: a later Start from the form asks
// for it again. A hash given to a path, or a CSV to a URL, is no field of
// theirs and is left out.
test('a rebuilt form carries the expected hashes, the Apple CSVs and the report settings', () => {
  const f = resumeForm(job({
    sources: ['https://h/x.zip', '/ev', 'https://h/y', '/other'],
    source_hashes: [{ algorithm: 'md5', value: 'abab' }, { algorithm: 'sha256', value: 'cdcd' }, null],
    icloud_csv_paths: ['/x.csv', '/ev/acct-account-download-details.csv', null, null],
    report_enabled: true,
    report_path: '/out/forensic_report_202612141130.txt'
  }));
  expect(f.sources.map((s) => [s.type, s.hashAlgorithm, s.hashValue, s.icloudEnabled, s.csvPath, s.csvStatus])).toEqual([
    ['url', 'md5', 'abab', false, '', ''],
    ['path', 'sha256', '', true, '/ev/acct-account-download-details.csv', 'found'],
    ['url', 'sha256', '', false, '', ''],
    ['path', 'sha256', '', false, '', '']
  ]);
  expect(f.report).toEqual({ enabled: true, path: '/out/forensic_report_202612141130.txt' });
  expect(resumeForm(job({ move_files: true, report_enabled: true, report_path: null })).report).toEqual({ enabled: true, path: '' });
});

test.each([
  [{ deleted_files: 12, already_gone: 0, removed_folders: 3, report_deleted: true, failed: [] }, 'Deleted 12 copied file(s) and 3 folder(s) Vesk created, and the report.', ''],
  [{ deleted_files: 1, already_gone: 0, removed_folders: 0, report_deleted: false, failed: [['/out/x', 'Permission denied'], ['/out/y', 'Busy']] },
    'Deleted 1 copied file(s).', '2 file(s) could not be deleted, e.g. /out/x: Permission denied. The job was kept: the banner offers Resume to go on with it, or Dismiss to forget it and keep the files that are left.'],
  // A move's only copies are kept on purpose: said once, with no retry offered.
  [{ deleted_files: 3, already_gone: 0, removed_folders: 0, report_deleted: false, failed: [['/out/m1', 'kept: …'], ['/out/m2', 'kept: …']], kept_only_copies: ['/out/m1', '/out/m2'], report_kept: 'kept: it records the verification of the moved files' },
    'Deleted 3 copied file(s). Kept 2 moved file(s) whose source is gone: they are the only copy left. The report was kept: it records the verification of the moved files.', ''],
  // An edited report stays; paths the record should never have named are left alone, and said.
  [{ deleted_files: 2, already_gone: 0, removed_folders: 0, report_deleted: false, failed: [], report_kept: 'kept: it was changed', ignored: ['/cases/victim/evidence.txt'] },
    'Deleted 2 copied file(s). The report was kept: it was changed. 1 path(s) in the job\'s record lie outside what it could have written and were left alone, e.g. /cases/victim/evidence.txt.', ''],
  // Where a report set aside was kept is a sentence of its own, after the reason.
  [{ deleted_files: 1, already_gone: 0, removed_folders: 0, report_deleted: false, failed: [], report_kept: 'kept: it was changed. This job\'s report set aside from /r.txt is kept at /r (1).txt: another file was saved at the path while it stood aside.' },
    'Deleted 1 copied file(s). The report was kept: it was changed. This job\'s report set aside from /r.txt is kept at /r (1).txt: another file was saved at the path while it stood aside.', ''],
  [{ deleted_files: 1, already_gone: 0, removed_folders: 0, report_deleted: true, failed: [], report_kept: 'This job\'s report set aside from /r.txt is kept at /r (1).txt: the report of this job that took its place stays at /r.txt.' },
    'Deleted 1 copied file(s), and the report. This job\'s report set aside from /r.txt is kept at /r (1).txt: the report of this job that took its place stays at /r.txt.', ''],
  [{ deleted_files: 0, already_gone: 0, removed_folders: 0, report_deleted: false, failed: [['/out/m1', 'kept: …'], ['/out/busy', 'Busy']], kept_only_copies: ['/out/m1'] },
    'Deleted 0 copied file(s). Kept 1 moved file(s) whose source is gone: they are the only copy left.', '1 file(s) could not be deleted, e.g. /out/busy: Busy. The job was kept: the banner offers Resume to go on with it, or Dismiss to forget it and keep the files that are left.']
])('delete output %#', (r, log, message) => {
  expect(deletedLogLine(r)).toBe(log);
  expect(deleteFailureMessage(r)).toBe(message);
});

test.each([
  ['copy', true, { moveWarning: false, resume: true, keepLabel: 'Keep Files', delete: true }],
  ['move', true, { moveWarning: true, resume: true, keepLabel: 'Keep Files', delete: true }],
  ['copy', false, { resume: false }],
  ['icloud', false, { moveWarning: false, resume: false, keepLabel: 'OK', delete: false }]
])('stopped prompt on %s (job %s)', (tab, hasJob, want) => {
  expect(stoppedPromptView(tab, hasJob)).toMatchObject(want);
});
