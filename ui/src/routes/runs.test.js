// The main page's runs against a fake shell: the agreement gate, a run from
// start to results, pause and stop, the stopped prompt and the job banner.
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { fireEvent, render, screen, waitFor, within } from '@testing-library/svelte';
import { fake } from '$lib/testing/fake_shell.js';
import MainPage from './+page.svelte';

vi.mock('$lib/shell.js', async () => (await import('$lib/testing/fake_shell.js')).fake.module);

const settings = { algorithm: 'sha256', hash_mode: 'full', conflict_mode: 'skip', thread_speed: 'full' };
const accepted = { accepted: true, version: '1', hash: 'ab', text: 'terms' };

beforeEach(() => {
  fake.reset();
  document.documentElement.className = '';
  window.matchMedia = () => ({ matches: false });
  fake.respond('load_settings', () => settings);
  fake.respond('eula_status', () => accepted);
  fake.respond('list_copy_jobs', () => []);
  fake.respond('dialog:open', (o) => (o.directory ? '/ev' : null));
});

const restore = [];
afterEach(() => {
  for (const r of restore.splice(0)) r();
});

function stubLayout(props) {
  // jsdom keeps these on Element; a getter on HTMLElement shadows them.
  for (const [name, value] of Object.entries(props)) {
    Object.defineProperty(HTMLElement.prototype, name, { configurable: true, get: value });
    restore.push(() => delete HTMLElement.prototype[name]);
  }
}

async function started() {
  const view = render(MainPage);
  await waitFor(() => expect(fake.invoked('load_settings')).toHaveLength(1));
  await waitFor(() => expect(fake.invoked('list_copy_jobs').length).toBeGreaterThan(0));
  return view;
}

const button = (name) => screen.getByRole('button', { name });

async function fillCopyForm() {
  await fireEvent.click(button('Add Folder'));
  await fireEvent.input(screen.getByLabelText('Destination'), { target: { value: '/out' } });
}

const row = (over = {}) => ({
  source_path: '/ev/a.txt', dest_path: '/out/a.txt', file_size: 10, src_hash: 'aa', dest_hash: 'aa',
  verified: true, skipped: false, skip_reason: null, error: null, copy_time_ms: 1, metadata_error: null,
  apple_hash: null, src_matches_apple: null, dest_matches_apple: null, full_chain_verified: null,
  apple_hash_missing: false, moved: false, move_error: null, unverified: false, ...over
});
const summaryOf = (rows, over = {}) => ({
  results: rows, dir_errors: [], total_files: rows.length,
  verified_count: rows.filter((r) => r.verified).length,
  failed_count: rows.filter((r) => !r.verified && !r.skipped && !r.unverified).length,
  unverified_count: 0, skipped_count: rows.filter((r) => r.skipped).length, meta_warning_count: 0,
  not_attempted_count: 0, report_error: null, moved_count: 0, move_error_count: 0,
  icloud_chain_verified_count: 0, icloud_transit_failures: 0, icloud_copy_failures: 0,
  icloud_missing_from_csv: 0, icloud_missing_from_disk: 0, ...over
});
const completed = (summary, jobId = null) => ({ success: true, stopped: false, status: 'completed', error: null, results: summary, job_id: jobId });
const logText = () => within(screen.getByLabelText('Completed')).getAllByRole('paragraph').map((p) => p.textContent);

test('an accepted agreement never shows the gate', async () => {
  await started();
  expect(screen.queryByRole('dialog')).toBeNull();
});

test('the gate: Accept waits for the end of the text; accepting removes it', async () => {
  fake.respond('eula_status', () => ({ accepted: false, version: '2.1', hash: '0123456789abcdef99', text: 'long terms' }));
  stubLayout({ scrollHeight: () => 1000, clientHeight: () => 300 });
  await started();
  const gate = await screen.findByRole('dialog');
  expect(gate.textContent).toContain('v2.1  ·  0123456789abcdef…');
  const accept = within(gate).getByRole('button', { name: 'Accept' });
  const box = screen.getByTestId('eula-text');
  expect(accept.disabled).toBe(true);
  box.scrollTop = 680;
  await fireEvent.scroll(box);
  expect(accept.disabled).toBe(true);
  box.scrollTop = 690;
  await fireEvent.scroll(box);
  expect(accept.disabled).toBe(false);
  expect(gate.textContent).not.toContain('Scroll to the end to continue.');
  await fireEvent.click(accept);
  await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
  expect(fake.invoked('accept_eula')).toHaveLength(1);
});

test('the gate: a failed status shows an empty text, Accept at once; Decline closes the window', async () => {
  fake.respond('eula_status', () => {
    throw 'unreadable';
  });
  await started();
  const gate = await screen.findByRole('dialog');
  await waitFor(() => expect(within(gate).getByRole('button', { name: 'Accept' }).disabled).toBe(false));
  await fireEvent.click(within(gate).getByRole('button', { name: 'Decline' }));
  expect(fake.invoked('window:close')).toHaveLength(1);
  expect(fake.invoked('accept_eula')).toHaveLength(0);
});

test('a copy from start to results: listeners first, progress, completion, Run Again', async () => {
  await started();
  await fillCopyForm();
  await fireEvent.click(button('Start'));
  await waitFor(() => expect(fake.invoked('run_forensic_copy')).toHaveLength(1));
  const order = fake.calls.map((c) => `${c.kind} ${c.name}`);
  const run = order.indexOf('invoke run_forensic_copy');
  for (const e of ['file-progress', 'copy-work', 'copy-progress-batch', 'copy-complete']) {
    expect(order.indexOf(`listen ${e}`)).toBeLessThan(run);
  }
  expect(fake.invoked('window:set-size')[0].args).toEqual({ width: 400, height: 800 });
  // The run is asked for before the window grows, which keeps the shell busy.
  expect(order.indexOf('invoke window:set-size')).toBeGreaterThan(run);
  expect(screen.getByTestId('busy-overlay')).toBeTruthy();
  expect(screen.getByRole('tab', { name: 'Move' }).disabled).toBe(true);

  fake.fire('copy-progress-batch', [{ done: 0, total: 0, filename: 'Copying a.txt' }]);
  fake.fire('file-progress', { file_id: '/ev/big', filename: 'big', bytes_done: 78643200, bytes_total: 157286400, is_complete: false, is_verifying: false });
  fake.fire('copy-work', { done: 1, total: 3 });
  await waitFor(() => expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('33'));
  const progress = screen.getByLabelText('In Progress').textContent;
  expect(progress).toContain('▶ big  75.00 MB / 150.00 MB (50%)');
  expect(progress).toContain('⟳ a.txt  Copying...');
  fake.fire('copy-progress-batch', [{ done: 2, total: 3, filename: 'a.txt' }]);
  await waitFor(() => expect(logText()).toContain('Copied a.txt (2 of 3)'));
  expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('33');

  fake.fire('copy-complete', completed(summaryOf([row(), row({ source_path: '/ev/b.txt' })])));
  await waitFor(() => expect(screen.getByRole('region', { name: 'Results' })).toBeTruthy());
  expect(logText()).toContain('Done! 2 files processed.');
  expect(screen.queryByLabelText('In Progress')).toBeNull();
  expect(screen.queryByRole('progressbar')).toBeNull();
  expect(button('Run Again')).toBeTruthy();
  for (const e of ['file-progress', 'copy-work', 'copy-progress-batch', 'copy-complete']) {
    expect(fake.listening(e)).toBe(0);
  }
  expect(fake.invoked('list_copy_jobs').length).toBe(2);
});

// The window's scroll position, set and moved as a browser would, which
// tells the page when it scrolled.
function stubScrolling(y = 0) {
  const scrollY = Object.getOwnPropertyDescriptor(window, 'scrollY');
  const scrollBy = window.scrollBy;
  const at = { y };
  // As a browser does, the position is kept in whole pixels and the scroll
  // is told to the page after the script that scrolled has run.
  let told = null;
  const scrollTo = (to) => {
    at.y = Math.max(0, Math.round(to));
    told ??= Promise.resolve().then(() => {
      told = null;
      window.dispatchEvent(new Event('scroll'));
    });
  };
  Object.defineProperty(window, 'scrollY', { configurable: true, get: () => at.y });
  window.scrollBy = ({ top }) => scrollTo(at.y + top);
  restore.push(() => {
    Object.defineProperty(window, 'scrollY', scrollY);
    window.scrollBy = scrollBy;
  });
  return { at, scrollTo };
}

// The least height the page keeps in a window `vh` pixels high.
function heldHeight(vh) {
  const css = screen.getByRole('main').parentElement.style.minHeight;
  const sum = css.replaceAll('100vh', String(vh)).replaceAll('px', '').replace('max(', 'Math.max(');
  return Function(`return ${sum}`)();
}

test('the first run, which grows the window, leaves Run Again where Start was clicked', async () => {
  stubLayout({ offsetHeight: () => 900 });
  stubScrolling(400);
  const innerHeight = Object.getOwnPropertyDescriptor(window, 'innerHeight');
  Object.defineProperty(window, 'innerHeight', { configurable: true, get: () => 500 });
  restore.push(() => Object.defineProperty(window, 'innerHeight', innerHeight));
  await started();
  await fillCopyForm();
  await fireEvent.click(button('Start'));
  await waitFor(() => expect(fake.invoked('window:set-size')).toHaveLength(1));
  // The browser fits the scroll position to the taller window before it
  // lays the page out again: laid out for the small window, the page
  // already reaches 800 pixels below the place it is scrolled to.
  expect(heldHeight(500)).toBeGreaterThanOrEqual(400 + 800);
  fake.fire('copy-complete', completed(summaryOf([row()])));
  await waitFor(() => expect(button('Run Again')).toBeTruthy());
});

// The start window laid out by hand, as jsdom lays nothing out: a sticky
// header to 62 pixels, the footer from 467, and the banner below the source
// list, whose box grows with its rows up to five of them. The banner stands
// at a fraction of a pixel, as text of a fractional line height puts it.
// `places` lays out more elements: [matches(element), top, bottom] in the
// page, or in the window for those in the header.
function stubStartWindow(places = []) {
  const { at, scrollTo } = stubScrolling(0);
  const rect = Element.prototype.getBoundingClientRect;
  const box = (top, bottom) => ({ top, bottom, left: 0, right: 400, width: 400, height: bottom - top });
  Element.prototype.getBoundingClientRect = function () {
    if (this.matches('header')) return box(0, 62);
    if (this.matches('footer')) return box(467, 500);
    if (this.matches('[aria-label="Unfinished job"]')) {
      const rows = Math.min(5, document.querySelectorAll('[title="Remove source"]').length);
      const top = 420.4 + 32 * rows - at.y;
      return box(top, top + 143);
    }
    const place = places.find(([matches]) => matches(this));
    if (place) {
      const scrolled = this.closest('header') ? 0 : at.y;
      return box(place[1] - scrolled, place[2] - scrolled);
    }
    return rect.call(this);
  };
  // The page's layout changes are told to its observers, as a browser does
  // once it has laid the page out again.
  const observers = new Set();
  const Observer = window.ResizeObserver;
  window.ResizeObserver = class {
    constructor(callback) {
      this.callback = callback;
    }
    observe() {
      observers.add(this);
    }
    unobserve() {}
    disconnect() {
      observers.delete(this);
    }
  };
  restore.push(() => {
    Element.prototype.getBoundingClientRect = rect;
    window.ResizeObserver = Observer;
  });
  const bannerShown = () => {
    const { top, bottom } = screen.getByRole('region', { name: 'Unfinished job' }).getBoundingClientRect();
    return top >= 62 && bottom <= 467;
  };
  const laidOut = () => observers.forEach((o) => o.callback([], o));
  return { at, scrollTo, bannerShown, laidOut };
}

test('the banner is kept whole above the footer while the clipboard rows push it down, until the user scrolls it away', async () => {
  const job = { id: 'C1', created_at: 't', sources: ['/c/a'], destination: '/cout', move_files: false,
    done_files: 1, failed_files: 0, last_status: 'stopped', last_error: null, last_activity: 't' };
  fake.respond('list_copy_jobs', () => [job]);
  const clipboard = fake.hold('read_clipboard_paths');
  const { at, scrollTo, bannerShown, laidOut } = stubStartWindow();
  await started();
  await screen.findByRole('region', { name: 'Unfinished job' });
  expect(bannerShown()).toBe(true);

  fake.fire('app-launched', { destination: null, paste_destination: '/out' });
  clipboard.resolve({ paths: Array.from({ length: 30 }, (_, i) => `/clip/${i}`), refused: [] });
  await waitFor(() => expect(screen.getAllByTitle('Remove source')).toHaveLength(30));
  laidOut();
  expect(bannerShown()).toBe(true);
  expect(within(screen.getByRole('region', { name: 'Unfinished job' })).getByRole('button', { name: 'Resume' })).toBeTruthy();

  // Scrolled up by the user, it is not brought back by a later change.
  scrollTo(0);
  await fireEvent.click(button('Add URL'));
  laidOut();
  expect(at.y).toBe(0);
});

const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));

// The banner alone below an empty source list, kept whole: the window is
// scrolled by 105 pixels (the banner from 420.4 to 563.4 in the page, its
// Resume from 530 to 560), the tabs (62 to 100) above it.
const resume = () => within(screen.getByRole('region', { name: 'Unfinished job' })).getByRole('button', { name: 'Resume' });
test.each([
  ['a tab above the window: down until clear of the header', () => screen.getByRole('tab', { name: 'Copy' }), 'Tab', 105, 0],
  ['a tab under the header: down until clear of it', () => screen.getByRole('tab', { name: 'Move' }), 'Tab', 36, 0],
  ['a button under the footer: up until clear of it', resume, 'Tab', 0, 101],
  ['a button clear of both: left where it is', resume, 'Tab', 105, 105],
  ['the header\'s own button: the page stays', () => button('Toggle theme'), 'Tab', 105, 105],
  ['a button a click focuses, without a ring: left under the pointer', resume, 'click', 0, 0]
])('the focus in view: %s', async (_, control, by, fromY, toY) => {
  const job = { id: 'C1', created_at: 't', sources: ['/c/a'], destination: '/cout', move_files: false,
    done_files: 1, failed_files: 0, last_status: 'stopped', last_error: null, last_activity: 't' };
  fake.respond('list_copy_jobs', () => [job]);
  const { at, scrollTo, laidOut } = stubStartWindow([
    [(e) => e.matches('[role=tab]'), 62, 100],
    [(e) => e.textContent.trim() === 'Resume', 530, 560],
    [(e) => e.matches('[aria-label="Toggle theme"]'), 15, 47]
  ]);
  await started();
  await screen.findByRole('region', { name: 'Unfinished job' });
  await waitFor(() => expect(at.y).toBe(105));
  scrollTo(fromY);
  await frame();

  // The focus moves as the key or the pointer moves it: the page tells
  // the one from the other by the ring the browser shows.
  if (by === 'Tab') await fireEvent.keyDown(document.activeElement, { key: 'Tab' });
  else await fireEvent.mouseDown(control());
  control().focus();
  expect(document.activeElement).toBe(control());
  await frame();
  await frame();
  expect(at.y).toBe(toY);
  if (fromY !== toY) {
    const { top, bottom } = control().getBoundingClientRect();
    expect(top >= 62 && bottom <= 467).toBe(true);
  }
  // The banner's keeping takes the focus's scroll for the user's, and a
  // later change of the layout does not bring the banner back over it.
  laidOut();
  expect(at.y).toBe(toY);
});

test('a full log takes new lines without redrawing the ones it keeps; a running log draws only its newest', async () => {
  await started();
  await fillCopyForm();
  await fireEvent.click(button('Start'));
  await waitFor(() => expect(fake.listening('copy-progress-batch')).toBe(1));
  // Read straight from the DOM: role queries over 500 lines are slow.
  const lines = () => [...screen.getByLabelText('Completed').querySelectorAll('p')];
  const batch = (from, n) => Array.from({ length: n }, (_, i) => ({ done: from + i, total: 900, filename: `f${from + i}` }));
  fake.fire('copy-progress-batch', batch(1, 600));
  await waitFor(() => expect(lines().at(-1).textContent).toBe('Copied f600 (600 of 900)'));
  await waitFor(() => expect(lines()).toHaveLength(40));
  expect(lines()[0].textContent).toBe('Copied f561 (561 of 900)');
  const kept = lines().find((p) => p.textContent === 'Copied f590 (590 of 900)');
  fake.fire('copy-progress-batch', batch(601, 3));
  await waitFor(() => expect(lines().at(-1).textContent).toBe('Copied f603 (603 of 900)'));
  expect(lines()).toHaveLength(40);
  expect(kept.isConnected && kept.textContent).toBe('Copied f590 (590 of 900)');

  // Paused, no line comes: the whole log is there to read, still the newest
  // 500, drawn after the frame that shows the pressed button.
  await fireEvent.click(button('Pause'));
  expect(button('Resume')).toBeTruthy();
  expect(lines()).toHaveLength(40);
  await waitFor(() => expect(lines()).toHaveLength(500));
  expect(lines()[0].textContent).toBe('Copied f104 (104 of 900)');
  expect(lines().at(-1).textContent).toBe('Copied f603 (603 of 900)');
  expect(kept.isConnected && kept.textContent).toBe('Copied f590 (590 of 900)');
}, 15000);

test('result filters: Failed shows the failed row and a link; again, or the link, shows all', async () => {
  await started();
  await fillCopyForm();
  await fireEvent.click(button('Start'));
  await waitFor(() => expect(fake.listening('copy-complete')).toBe(1));
  const rows = [row(), row({ source_path: '/ev/b' }), row({ source_path: '/ev/c' }),
    row({ source_path: '/ev/bad.bin', verified: false, error: 'Hash mismatch', dest_hash: 'bb' })];
  fake.fire('copy-complete', completed(summaryOf(rows)));
  const results = await screen.findByRole('region', { name: 'Results' });
  const list = () => within(results).getByRole('list', { name: 'File Details' });
  const skipped = within(results).getByRole('button', { name: /Skipped/ });
  expect(skipped.disabled).toBe(true);
  expect(skipped.title).toBe('Nothing skipped');
  expect(within(list()).getAllByRole('listitem')).toHaveLength(4);

  const failed = within(results).getByRole('button', { name: /Failed/ });
  await fireEvent.click(failed);
  expect(failed.getAttribute('aria-pressed')).toBe('true');
  expect(within(list()).getAllByRole('listitem').map((li) => li.textContent)).toEqual([
    expect.stringContaining('✗ bad.bin')
  ]);
  expect(within(list()).getByText('Hash mismatch')).toBeTruthy();
  await fireEvent.click(failed);
  expect(within(list()).getAllByRole('listitem')).toHaveLength(4);
  await fireEvent.click(failed);
  await fireEvent.click(within(results).getByRole('button', { name: 'Failed · 1 of 4 — show all' }));
  expect(within(list()).getAllByRole('listitem')).toHaveLength(4);
});

test('100,000 rows: only the rows in view are drawn, and outside text stays text', async () => {
  await started();
  await fillCopyForm();
  await fireEvent.click(button('Start'));
  await waitFor(() => expect(fake.listening('copy-complete')).toBe(1));
  const rows = Array.from({ length: 100000 }, (_, i) => row({ source_path: `/ev/<img src=x onerror=alert(1)>${i}` }));
  fake.fire('copy-complete', completed(summaryOf(rows)));
  const results = await screen.findByRole('region', { name: 'Results' });
  const items = within(results).getAllByRole('listitem');
  expect(items.length).toBeGreaterThan(3);
  expect(items.length).toBeLessThan(60);
  expect(items[0].textContent).toContain('<img src=x onerror=alert(1)>0');
  expect(results.querySelector('img')).toBeNull();
  expect(within(results).getByRole('button', { name: /Total Files/ }).textContent).toContain('100000');
});

test('pause, resume, then stop: no pause or resume once stop was sent; the prompt takes over', async () => {
  fake.respond('list_copy_jobs', () => []);
  await started();
  await fillCopyForm();
  await fireEvent.click(button('Start'));
  await waitFor(() => expect(fake.invoked('run_forensic_copy')).toHaveLength(1));
  await fireEvent.click(button('Pause'));
  await waitFor(() => expect(button('Resume')).toBeTruthy());
  expect(screen.queryByTestId('busy-overlay')).toBeNull();
  await fireEvent.click(button('Resume'));
  await waitFor(() => expect(button('Pause')).toBeTruthy());
  expect(fake.invoked('resume_copy')).toHaveLength(1);

  const stop = fake.hold('stop_copy');
  await fireEvent.click(button('Stop'));
  expect(button('Stopping…').disabled).toBe(true);
  expect(button('Pause').disabled).toBe(true);
  // A click that reaches the handler anyway sends nothing.
  await fireEvent.click(button('Pause'));
  stop.resolve(null);
  await stop.promise;
  expect(fake.invoked('pause_copy')).toHaveLength(1);

  fake.fire('copy-progress-batch', [{ done: 1, total: 2, filename: 'a.txt' }]);
  fake.fire('copy-complete', { success: false, stopped: true, status: 'stopped', error: null, results: summaryOf([row()]), job_id: 'J1' });
  const prompt = await screen.findByRole('alertdialog', { name: 'Stopped' });
  expect(prompt.textContent).toContain('What would you like to do with the files copied so far?');
  // Nothing works while the prompt waits: no ring turns over the form.
  expect(screen.queryByTestId('busy-overlay')).toBeNull();
  expect(screen.queryByRole('button', { name: 'Pause' })).toBeNull();
  expect(screen.queryByLabelText('Completed')).toBeNull();
  expect(screen.queryByRole('region', { name: 'Results' })).toBeNull();
  expect(screen.getByRole('tab', { name: 'Move' }).disabled).toBe(true);

  const job = { id: 'J1', created_at: '2026-12-14 11:30:00', sources: ['/ev'], destination: '/out', move_files: false,
    done_files: 1, failed_files: 0, last_status: 'stopped', last_error: null, last_activity: '2026-12-14 11:31:00' };
  fake.respond('list_copy_jobs', () => [job]);
  await fireEvent.click(within(prompt).getByRole('button', { name: 'Keep Files' }));
  const banner = await screen.findByRole('region', { name: 'Unfinished job' });
  expect(banner.textContent).toContain('Unfinished copy from 2026-12-14 11:30:00');
  expect(banner.textContent).toContain('1 file(s) already copied and verified will be kept.');

  // Resume from the banner: the resume command, and the job leaves the list.
  await fireEvent.click(within(banner).getByRole('button', { name: 'Resume' }));
  await waitFor(() => expect(fake.invoked('resume_copy_job')).toEqual([expect.objectContaining({ args: { jobId: 'J1' } })]));
  expect(logText()).toEqual(['Resuming forensic copy...']);
  fake.respond('list_copy_jobs', () => []);
  fake.fire('copy-complete', completed(summaryOf([row()])));
  await waitFor(() => expect(screen.queryByRole('region', { name: 'Unfinished job' })).toBeNull());
});

test('a stopped move: delete asks first, Cancel brings the prompt back, yes deletes and logs', async () => {
  fake.respond('delete_job_output', () => ({ deleted_files: 12, already_gone: 0, removed_folders: 3, report_deleted: true, failed: [] }));
  await started();
  await fireEvent.click(screen.getByRole('tab', { name: 'Move' }));
  await fireEvent.click(button('Add Folder'));
  await fireEvent.input(screen.getByLabelText('Destination'), { target: { value: '/out' } });
  await fireEvent.click(button('Start'));
  await waitFor(() => expect(fake.listening('copy-complete')).toBe(1));
  fake.fire('copy-complete', { success: false, stopped: true, status: 'stopped', error: null, results: summaryOf([]), job_id: 'M1' });
  let prompt = await screen.findByRole('alertdialog', { name: 'Stopped' });
  expect(prompt.textContent).toContain('⚠ Some source files may have already been deleted');
  await fireEvent.click(within(prompt).getByRole('button', { name: 'Delete All Copied Files' }));
  const confirm = screen.getByRole('alertdialog', { name: 'Are you sure?' });
  // What stays, and why, is said before the click.
  expect(confirm.textContent).toMatch(/will be kept: they are the only copy left/);
  await fireEvent.click(within(confirm).getByRole('button', { name: 'Cancel' }));
  prompt = screen.getByRole('alertdialog', { name: 'Stopped' });
  await fireEvent.click(within(prompt).getByRole('button', { name: 'Delete All Copied Files' }));
  expect(fake.invoked('delete_job_output')).toHaveLength(0);
  await fireEvent.click(button('Yes, Delete Anyway'));
  await waitFor(() => expect(logText()).toContain('Deleted 12 copied file(s) and 3 folder(s) Vesk created, and the report.'));
  expect(fake.invoked('delete_job_output')[0].args).toEqual({ jobId: 'M1' });
  expect(screen.queryByRole('alertdialog')).toBeNull();
  expect(button('Start')).toBeTruthy();
});

test('a production: results stay production rows on the Copy tab; a stop offers OK only', async () => {
  await started();
  await fireEvent.click(screen.getByRole('tab', { name: 'iCloud' }));
  await fireEvent.input(screen.getByLabelText('iCloud Production URL'), { target: { value: ' https://h/b.gpg ' } });
  await fireEvent.input(screen.getByLabelText('GPG Passphrase'), { target: { value: 'pw' } });
  await fireEvent.input(screen.getByLabelText('Destination'), { target: { value: '/out' } });
  await fireEvent.click(button('Start'));
  await waitFor(() => expect(fake.invoked('run_icloud_production_cmd')).toHaveLength(1));
  expect(fake.listening('copy-work')).toBe(0);
  fake.fire('production-complete', { success: false, stopped: true, error: null, results: null });
  const prompt = await screen.findByRole('alertdialog', { name: 'Stopped' });
  expect(within(prompt).getAllByRole('button').map((b) => b.textContent)).toEqual(['OK']);
  await fireEvent.click(within(prompt).getByRole('button', { name: 'OK' }));

  await fireEvent.click(button('Start'));
  await waitFor(() => expect(fake.listening('production-complete')).toBe(1));
  fake.fire('production-complete', { success: true, stopped: false, error: null, results: {
    total: 2, verified: 1, decrypted: 2, failed: 1, collision_count: 2, renamed_count: 0, zipped: 1, zip_failures: [],
    files: [
      { file_name: 'one.gpg', url: 'u', dest_path: 'd', decrypted_path: null, hash_verified: true, apple_hash: 'a', downloaded_hash: 'a', collisions: ['x renamed', 'y renamed'], error: null },
      { file_name: 'two.gpg', url: 'u', dest_path: 'd', decrypted_path: null, hash_verified: false, apple_hash: 'a', downloaded_hash: null, collisions: [], error: 'Download failed' }
    ], report_path: '/r.txt' } });
  const results = await screen.findByRole('region', { name: 'Results' });
  expect(results.textContent).toContain('Report: /r.txt');
  await fireEvent.click(screen.getByRole('tab', { name: 'Copy' }));
  const items = within(screen.getByRole('region', { name: 'Results' })).getAllByRole('listitem').map((li) => li.textContent);
  expect(items[0]).toMatch(/✓ one\.gpg.*2 collision\(s\).*hash OK.*x renamed.*y renamed/s);
  expect(items[1]).toContain('Download failed');
  expect(items[1]).not.toContain('hash FAIL');
});

test('a run command that fails logs it and leaves no listener', async () => {
  fake.respond('run_forensic_copy', () => {
    throw 'Destination is not writable';
  });
  await started();
  await fillCopyForm();
  await fireEvent.click(button('Start'));
  await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('Destination is not writable'));
  expect(logText()).toEqual(['Starting forensic copy...', 'Error: Destination is not writable']);
  for (const e of ['file-progress', 'copy-work', 'copy-progress-batch', 'copy-complete']) {
    expect(fake.listening(e)).toBe(0);
  }
  expect(button('Start')).toBeTruthy();
});

test('the banner: a move job resumes into the Move tab and leaves the Copy sources alone', async () => {
  const job = { id: 'M2', created_at: 't', sources: ['/m/a', '/m/b', '/m/c'], destination: '/mout', move_files: true,
    done_files: 2, failed_files: 2, last_status: 'completed', last_error: 'disk gone', last_activity: 't',
    report_note: 'This job\'s report set aside from /r.txt is kept at /r (1).txt: another file was saved at the path while it stood aside.' };
  fake.respond('list_copy_jobs', () => [job]);
  await started();
  await fireEvent.click(button('Add Folder'));
  const banner = await screen.findByRole('region', { name: 'Unfinished job' });
  expect(banner.textContent).toContain('2 file(s) failed in your last move');
  expect(banner.textContent).toContain('/m/a (+2 more) → /mout');
  expect(banner.textContent).not.toContain('will be kept');
  expect(banner.textContent).toContain(job.report_note);
  await fireEvent.click(within(banner).getByRole('button', { name: 'Retry Failed Files' }));
  await waitFor(() => expect(fake.invoked('resume_copy_job')).toHaveLength(1));
  expect(screen.getByRole('tab', { name: 'Move' }).getAttribute('aria-selected')).toBe('true');
  expect(screen.getByLabelText('Destination').value).toBe('/mout');
  expect(logText()).toEqual(['Resuming forensic move...']);
  fake.fire('copy-complete', completed(summaryOf([])));
  await waitFor(() => expect(button('Run Again')).toBeTruthy());
  await fireEvent.click(screen.getByRole('tab', { name: 'Copy' }));
  expect(screen.getAllByTitle('/ev').length).toBeGreaterThan(0);
});
