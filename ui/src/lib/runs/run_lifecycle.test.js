// The run lifecycle over the page state, without components.
import { beforeEach, expect, test, vi } from 'vitest';
import { fake } from '$lib/testing/fake_shell.js';
import { MainPage } from '$lib/main_page.svelte.js';
import { RunLifecycle } from './run_lifecycle.js';

vi.mock('$lib/shell.js', async () => (await import('$lib/testing/fake_shell.js')).fake.module);

beforeEach(() => fake.reset());

async function running(tab = 'copy') {
  const page = new MainPage();
  const runs = new RunLifecycle(page);
  page.tab = tab;
  page.sources = [{ type: 'path', path: '/ev', icloudEnabled: false, csvPath: '', csvSearching: false, csvStatus: '', hashAlgorithm: 'sha256', hashValue: '' }];
  page.moveSources = ['/ev'];
  page.destination = '/out';
  page.icloudUrl = 'https://h/b.gpg';
  page.icloudPassword = 'pw';
  page.startRun();
  await vi.waitFor(() => expect(fake.calls.some((c) => c.kind === 'invoke' && c.name.startsWith('run_'))).toBe(true));
  return { page, runs };
}

test('once stop was sent, pause and resume send nothing', async () => {
  const { page, runs } = await running();
  const stop = fake.hold('stop_copy');
  const stopping = runs.stopRun();
  expect(page.stopping).toBe(true);
  await runs.togglePause();
  page.paused = true;
  await runs.togglePause();
  stop.resolve(null);
  await stopping;
  expect(fake.invoked('pause_copy')).toHaveLength(0);
  expect(fake.invoked('resume_copy')).toHaveLength(0);
  expect(page.stopping).toBe(true);
});

test('Pause and Resume show before their answer; a refused one puts the button back', async () => {
  const { page, runs } = await running();
  const pause = fake.hold('pause_copy');
  const pausing = runs.togglePause();
  expect(fake.invoked('pause_copy')).toHaveLength(1);
  expect(page.paused).toBe(true);
  pause.resolve(null);
  await pausing;
  expect(page.paused).toBe(true);
  fake.respond('resume_copy', () => {
    throw 'refused';
  });
  const resuming = runs.togglePause();
  expect(page.paused).toBe(false);
  await resuming;
  expect(page.paused).toBe(true);
  expect(page.errorMessage).toBe('refused');
});

test('a failed stop lets the buttons work again; a pause answer after the run ended changes nothing', async () => {
  const { page, runs } = await running();
  fake.respond('stop_copy', () => {
    throw '';
  });
  await runs.stopRun();
  expect(page.stopping).toBe(false);
  expect(page.errorMessage).toBe('Stop failed');
  const pause = fake.hold('pause_copy');
  const pausing = runs.togglePause();
  fake.fire('copy-complete', { success: false, stopped: false, status: 'failed', error: null, results: null, job_id: null });
  pause.resolve(null);
  await pausing;
  expect(page.paused).toBe(false);
  expect(page.running).toBe(false);
  expect(page.errorMessage).toBe('Unknown error');
});

test('progress reaches the page once a frame whatever the rate; a completion draws what waits first', async () => {
  const frames = [];
  vi.stubGlobal('requestAnimationFrame', (f) => frames.push(f));
  vi.stubGlobal('cancelAnimationFrame', () => {});
  try {
    const { page } = await running();
    const batch = (from) => Array.from({ length: 300 }, (_, i) => ({ done: from + i, total: 1000, filename: `f${from + i}` }));
    for (const from of [1, 301, 601]) {
      fake.fire('copy-progress-batch', [{ done: 0, total: 0, filename: `Copying f${from}` }, ...batch(from)]);
      fake.fire('copy-work', { done: from, total: 1000 });
    }
    fake.fire('file-progress', { file_id: '/ev/big', filename: 'big', bytes_done: 1, bytes_total: 2, is_complete: false, is_verifying: false });
    expect(page.logLines).toEqual(['Starting forensic copy...']);
    expect(page.progressPercent).toBe(0);
    expect(frames).toHaveLength(1);
    frames.shift()();
    expect(page.logLines).toHaveLength(500);
    expect(page.logLines[0]).toBe('Copied f401 (401 of 1000)');
    expect(page.logLines.at(-1)).toBe('Copied f900 (900 of 1000)');
    expect(page.logDropped).toBe(401);
    expect(page.progressPercent).toBe(60);
    expect(page.inProgressFiles.map((f) => f.id)).toEqual(['/ev/big']);

    fake.fire('copy-progress-batch', [{ done: 901, total: 1000, filename: 'f901' }]);
    fake.fire('copy-complete', { success: true, stopped: false, status: 'completed', error: null, job_id: null,
      results: { results: [], dir_errors: [], total_files: 1000, not_attempted_count: 0, report_error: null, skipped_count: 0,
        failed_count: 0, unverified_count: 0, meta_warning_count: 0, move_error_count: 0 } });
    expect(page.logLines.slice(-2)).toEqual(['Copied f901 (901 of 1000)', 'Done! 1000 files processed.']);
    expect(page.logDropped).toBe(403);
  } finally {
    vi.unstubAllGlobals();
  }
});

test('an interrupted copy shows its results and error, keeps the bar and "Start"', async () => {
  const { page } = await running();
  fake.fire('copy-work', { done: 2, total: 5 });
  fake.fire('copy-complete', {
    success: false, stopped: false, status: 'interrupted', error: 'Destination vanished', job_id: 'J',
    results: { results: [], dir_errors: [], total_files: 0, not_attempted_count: 4, report_error: null, skipped_count: 0,
      failed_count: 0, unverified_count: 0, meta_warning_count: 0, move_error_count: 0 }
  });
  expect(page.running).toBe(false);
  expect(page.results.kind).toBe('copy');
  expect(page.errorMessage).toBe('Interrupted: Destination vanished');
  expect(page.progressPercent).toBe(40);
  expect(page.lastRunFingerprint).toBe(null);
  expect(page.logLines.slice(1)).toEqual([
    '✗ Interrupted: Destination vanished',
    '4 file(s) were not attempted. Use Resume to finish the job.'
  ]);
});

test.each([
  ['no job to delete', null, null, 'There is no record of what this run copied, so nothing was deleted.', []],
  ['some files stay', 'J', () => ({ deleted_files: 3, already_gone: 0, removed_folders: 0, report_deleted: false, failed: [['/out/a', 'Busy'], ['/out/b', 'Busy']] }),
    '2 file(s) could not be deleted, e.g. /out/a: Busy. The job was kept: the banner offers Resume to go on with it, or Dismiss to forget it and keep the files that are left.', ['Deleted 3 copied file(s).']],
  ['the command fails', 'J', () => { throw ''; }, 'Delete failed', []]
])('delete after a stop: %s', async (_, jobId, answer, message, logs) => {
  const { page, runs } = await running();
  if (answer) fake.respond('delete_job_output', answer);
  fake.fire('copy-complete', { success: false, stopped: true, status: 'stopped', error: null, results: null, job_id: jobId });
  expect(page.stoppedPrompt).toBe(true);
  expect(page.stoppedJobId).toBe(jobId);
  await runs.requestDeleteCopied();
  expect(page.errorMessage).toBe(message);
  expect(page.logLines).toEqual(logs);
  expect(page.running).toBe(false);
  expect(page.stoppedPrompt).toBe(false);
  expect(page.stoppedJobId).toBe(null);
});

test('a stopped production has no job; a failed production keeps no results', async () => {
  const { page, runs } = await running('icloud');
  fake.fire('production-complete', { success: false, stopped: true, error: null, results: null });
  expect(page.stoppedPrompt).toBe(true);
  expect(page.stoppedJobId).toBe(null);
  await runs.keepFiles();
  expect(page.running).toBe(false);
  page.startRun();
  await vi.waitFor(() => expect(fake.listening('production-complete')).toBe(1));
  fake.fire('production-complete', { success: false, stopped: false, error: 'Bad passphrase', results: null });
  expect(page.results).toBe(null);
  expect(page.errorMessage).toBe('Bad passphrase');
  expect(page.logLines.at(-1)).toBe('Error: Bad passphrase');
});

test('a listener the shell refuses: no run, the error shown, no listener left, even one granted later', async () => {
  const listen = fake.module.listen;
  let grantLate;
  fake.module.listen = (event, handler) => {
    if (event === 'copy-progress-batch') return Promise.reject('event listening refused');
    const granted = listen(event, handler);
    if (event !== 'copy-complete') return granted;
    return new Promise((resolve) => (grantLate = () => resolve(granted)));
  };
  try {
    const page = new MainPage();
    new RunLifecycle(page);
    page.sources = [{ type: 'path', path: '/ev', icloudEnabled: false, csvPath: '', csvSearching: false, csvStatus: '', hashAlgorithm: 'sha256', hashValue: '' }];
    page.destination = '/out';
    page.startRun();
    await vi.waitFor(() => expect(grantLate).toBeTypeOf('function'));
    grantLate();
    await vi.waitFor(() => expect(page.running).toBe(false));
    expect(page.errorMessage).toBe('event listening refused');
    expect(fake.calls.some((c) => c.kind === 'invoke' && c.name.startsWith('run_'))).toBe(false);
    for (const e of ['file-progress', 'copy-work', 'copy-progress-batch', 'copy-complete']) {
      expect(fake.listening(e)).toBe(0);
    }
  } finally {
    fake.module.listen = listen;
  }
});
