// The main page's state operations that need no component.
import { beforeEach, expect, test, vi } from 'vitest';
import { fake } from '$lib/testing/fake_shell.js';
import { MainPage, maxLogLines } from '$lib/main_page.svelte.js';

vi.mock('$lib/shell.js', async () => (await import('$lib/testing/fake_shell.js')).fake.module);

beforeEach(() => fake.reset());

test('the log keeps the newest 500 lines', () => {
  const page = new MainPage();
  for (let i = 1; i <= maxLogLines + 3; i++) page.appendLog(`line ${i}`);
  expect(page.logLines).toHaveLength(500);
  expect(page.logLines[0]).toBe('line 4');
  expect(page.logLines.at(-1)).toBe('line 503');
});

test('sources: duplicates by exact text across both entry types; URL entries always added', () => {
  const page = new MainPage();
  page.addUrlSource();
  page.sources[0].path = '/ev/a';
  page.addCopySource('/ev/a');
  page.addCopySource('/ev/A');
  page.addCopySource('');
  page.addUrlSource();
  expect(page.sources.map((s) => [s.type, s.path])).toEqual([
    ['url', '/ev/a'],
    ['path', '/ev/A'],
    ['url', '']
  ]);
  page.removeCopySource(1);
  expect(page.sources.map((s) => s.path)).toEqual(['/ev/a', '']);
});

test('unticking keeps the CSV; ticking again searches again', async () => {
  const page = new MainPage();
  fake.respond('find_icloud_csv', () => '/a/x.csv');
  page.addCopySource('/a');
  page.toggleIcloud(0);
  await vi.waitFor(() => expect(page.sources[0].csvStatus).toBe('found'));
  page.toggleIcloud(0);
  expect(page.sources[0]).toMatchObject({ icloudEnabled: false, csvPath: '/a/x.csv', csvStatus: 'found' });
  fake.respond('find_icloud_csv', () => {
    throw 'gone';
  });
  page.toggleIcloud(0);
  await vi.waitFor(() => expect(page.sources[0].csvSearching).toBe(false));
  // A failed search keeps the CSV it had but reports it as not found.
  expect(page.sources[0]).toMatchObject({ csvPath: '/a/x.csv', csvStatus: 'not_found' });
  expect(fake.invoked('find_icloud_csv')).toHaveLength(2);
});

test('a destination-only launch payload sets the destination and reads no clipboard', async () => {
  const page = new MainPage();
  await page.applyLaunch({ destination: 'C:\\out', paste_destination: null });
  expect(page.destination).toBe('C:\\out');
  await page.applyLaunch({ destination: '', paste_destination: '' });
  expect(page.destination).toBe('C:\\out');
  expect(fake.invoked('read_clipboard_paths')).toHaveLength(0);
});

test('a cancelled or failed picker changes nothing', async () => {
  const page = new MainPage();
  page.destination = '/kept';
  fake.respond('dialog:open', () => null);
  await page.pickDestination();
  fake.respond('dialog:open', () => {
    throw 'Command dialog:open not allowed by ACL';
  });
  await page.pickDestination();
  await page.addCopyPaths(true);
  expect(page.destination).toBe('/kept');
  expect(page.sources).toEqual([]);
});

test('Run Again while the form equals the last successful run', () => {
  const page = new MainPage();
  page.addMoveSource('/m');
  page.tab = 'move';
  page.lastRunFingerprint = page.fingerprint;
  expect(page.sameAsLastRun).toBe(true);
  page.addMoveSource('/n');
  expect(page.sameAsLastRun).toBe(false);
  page.removeMoveSource(1);
  expect(page.sameAsLastRun).toBe(true);
  page.applySettings({ algorithm: 'sha256', hash_mode: 'full', conflict_mode: 'skip', thread_speed: 'slow' });
  expect(page.sameAsLastRun).toBe(false);
});

// The back end never replaces a report an earlier run wrote: a proposed
// path is used once, and a path of the user's own is left to the back end.
test('each new run gets a report path no earlier run used, unless the path is the user\'s', () => {
  let minute = 5;
  const page = new MainPage({ now: () => new Date(2026, 1, 3, 9, minute) });
  const sent = [];
  page.onStart = (jobId) => sent.push([jobId, page.reportPath]);
  page.addCopySource('/a');
  page.destination = '/d';
  page.setReportEnabled(true);
  page.startRun();
  page.startRun();
  minute = 7;
  page.startRun();
  page.startRun('20260203-090500-ab12');
  page.typeReportPath('/mine.txt');
  page.startRun();
  page.startRun();
  expect(sent).toEqual([
    [null, '/d/forensic_report_202602030905.txt'],
    [null, '/d/forensic_report_202602030905_2.txt'],
    [null, '/d/forensic_report_202602030907.txt'],
    ['20260203-090500-ab12', '/d/forensic_report_202602030907.txt'],
    [null, '/mine.txt'],
    [null, '/mine.txt']
  ]);
});

test('a start that fails the check sets the message and starts nothing', () => {
  const page = new MainPage();
  const start = vi.fn();
  page.onStart = start;
  page.startRun();
  expect(page.errorMessage).toBe('At least one source and a destination are required.');
  expect(start).not.toHaveBeenCalled();
  page.addCopySource('/a');
  page.destination = '/d';
  page.startRun();
  expect(start).toHaveBeenCalledWith(null);
  // A resume skips the form check.
  page.sources = [];
  page.startRun('20260203-090500-ab12');
  expect(start).toHaveBeenLastCalledWith('20260203-090500-ab12');
});
