// The main page's form against a fake shell.
import { beforeEach, expect, test, vi } from 'vitest';
import { tick } from 'svelte';
import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { fake } from '$lib/testing/fake_shell.js';
import MainPage from './+page.svelte';

vi.mock('$lib/shell.js', async () => (await import('$lib/testing/fake_shell.js')).fake.module);

const defaults = { algorithm: 'sha256', hash_mode: 'full', conflict_mode: 'skip', thread_speed: 'full' };

beforeEach(() => {
  fake.reset();
  document.documentElement.className = '';
  window.matchMedia = () => ({ matches: false });
  fake.respond('load_settings', () => defaults);
});

async function started() {
  const view = render(MainPage);
  await waitFor(() => expect(fake.invoked('load_settings')).toHaveLength(1));
  return view;
}

const startButton = () => screen.getByRole('button', { name: /^(Start|Run Again)$/ });
const footer = () => screen.getByRole('contentinfo');

test('the agreement is asked first; both page-long listeners exist before the settings load', async () => {
  await started();
  const order = fake.calls.map((c) => `${c.kind} ${c.name}`);
  expect(order.find((c) => c.startsWith('invoke'))).toBe('invoke eula_status');
  const load = order.indexOf('invoke load_settings');
  expect(order.indexOf('listen settings-changed')).toBeLessThan(load);
  expect(order.indexOf('once app-launched')).toBeLessThan(load);
});

test('the loaded settings, then every settings-changed event, preset the form', async () => {
  fake.respond('load_settings', () => ({ ...defaults, algorithm: 'blake3', conflict_mode: 'keep_newer' }));
  await started();
  await waitFor(() => expect(footer().textContent).toContain('BLAKE3'));
  expect(footer().textContent).toContain('Keep Newer');

  fake.fire('settings-changed', { algorithm: 'md5', hash_mode: 'full', conflict_mode: 'abort', thread_speed: 'slow' });
  await waitFor(() => expect(footer().textContent).toContain('MD5'));
  expect(footer().textContent).toMatch(/Conflict\s*Abort/);
  expect(footer().textContent).toMatch(/Speed\s*Slow/);

  fake.fire('settings-changed', { algorithm: 'md5', hash_mode: 'no_hash', conflict_mode: 'abort', thread_speed: 'slow' });
  await waitFor(() => expect(footer().textContent).toContain('Hashing disabled'));
  expect(footer().textContent).not.toContain('MD5');
});

test('a settings-changed event that beats the load answer is not overwritten by it', async () => {
  const load = fake.hold('load_settings');
  render(MainPage);
  await waitFor(() => expect(fake.invoked('load_settings')).toHaveLength(1));
  fake.fire('settings-changed', { ...defaults, algorithm: 'md5' });
  load.resolve({ ...defaults, algorithm: 'blake3' });
  await load.promise;
  await tick();
  expect(footer().textContent).not.toContain('BLAKE3');
});

test('a failed settings load keeps the defaults and shows nothing', async () => {
  fake.respond('load_settings', () => {
    throw 'unreadable';
  });
  await started();
  expect(footer().textContent).toMatch(/Hash\s*SHA-256.*Mode\s*Full.*Conflict\s*Skip.*Speed\s*Full/s);
  expect(screen.queryByRole('alert')).toBeNull();
});

test('the launch payload fills the destination and adds the clipboard paths once', async () => {
  fake.respond('read_clipboard_paths', () => ({ paths: ['/clip/a', '/clip/b', '/clip/a'], refused: [] }));
  await started();
  await fireEvent.click(screen.getByRole('tab', { name: 'Move' }));
  fake.fire('app-launched', { destination: '/from-option', paste_destination: '/pasted' });
  await waitFor(() => expect(screen.getByLabelText('Destination').value).toBe('/pasted'));
  // The tab stays; the paths join the Copy sources.
  expect(screen.getByRole('tab', { name: 'Move' }).getAttribute('aria-selected')).toBe('true');
  await fireEvent.click(screen.getByRole('tab', { name: 'Copy' }));
  expect(screen.getAllByTitle(/^\/clip\//).map((e) => e.title)).toEqual(['/clip/a', '/clip/b']);
  expect(fake.listening('app-launched')).toBe(0);
  fake.fire('app-launched', { destination: '/later', paste_destination: null });
  expect(screen.getByLabelText('Destination').value).toBe('/pasted');
});

test('an entry that cannot be read is named and left out; the others are added', async () => {
  fake.respond('read_clipboard_paths', () => ({
    paths: ['/clip/a', '/clip/c'],
    refused: ['the clipboard entry "file:///clip/b%0" cannot be read as a file: it holds a broken percent escape']
  }));
  await started();
  fake.fire('app-launched', { destination: null, paste_destination: '/p' });
  await waitFor(() => expect(screen.getAllByTitle(/^\/clip\//).map((e) => e.title)).toEqual(['/clip/a', '/clip/c']));
  expect(screen.getByRole('alert').textContent).toContain(
    'One clipboard entry was not added: the clipboard entry "file:///clip/b%0" cannot be read as a file: it holds a broken percent escape.'
  );
});

test('a failed clipboard read is written to the console only', async () => {
  const log = vi.spyOn(console, 'error').mockImplementation(() => {});
  fake.respond('read_clipboard_paths', () => {
    throw 'no clipboard';
  });
  await started();
  fake.fire('app-launched', { destination: null, paste_destination: '/p' });
  await waitFor(() => expect(log).toHaveBeenCalledWith('Could not read clipboard:', 'no clipboard'));
  expect(screen.getByLabelText('Destination').value).toBe('/p');
  expect(screen.getByText('No sources selected')).toBeTruthy();
});

test('Start is enabled exactly while the start rule holds', async () => {
  await started();
  expect(startButton().disabled).toBe(true);

  fake.respond('dialog:open', () => ['/ev/one', '/ev/two']);
  await fireEvent.click(screen.getByRole('button', { name: 'Add Folder' }));
  await waitFor(() => expect(screen.getByTitle('/ev/two')).toBeTruthy());
  expect(fake.invoked('dialog:open')[0].args).toEqual({ directory: true, multiple: true });
  expect(startButton().disabled).toBe(true);

  await fireEvent.input(screen.getByLabelText('Destination'), { target: { value: '/dest' } });
  expect(startButton().disabled).toBe(false);

  // A ticked entry keeps Start disabled while its search runs and after it
  // finds nothing, until a CSV is chosen.
  const search = fake.hold('find_icloud_csv');
  await fireEvent.click(screen.getAllByRole('checkbox', { name: 'iCloud' })[0]);
  expect(fake.invoked('find_icloud_csv')[0].args).toEqual({ sources: ['/ev/one'] });
  await waitFor(() => expect(screen.getByText('Searching for CSV...')).toBeTruthy());
  expect(startButton().disabled).toBe(true);
  search.resolve(null);
  await waitFor(() => expect(screen.getByText('CSV not found —')).toBeTruthy());
  expect(startButton().disabled).toBe(true);

  fake.respond('dialog:open', () => '/ev/one/x-account-download-details.csv');
  await fireEvent.click(screen.getByRole('button', { name: 'browse' }));
  await waitFor(() => expect(screen.getByText('CSV located')).toBeTruthy());
  expect(fake.invoked('dialog:open')[1].args).toEqual({
    directory: false,
    multiple: false,
    filters: [{ name: 'CSV', extensions: ['csv'] }]
  });
  expect(startButton().disabled).toBe(false);

  // A URL entry of blanks disables it again; removing the entry restores it.
  await fireEvent.click(screen.getByRole('button', { name: 'Add URL' }));
  expect(startButton().disabled).toBe(true);
  const urlInput = screen.getByPlaceholderText(/^https:/);
  await fireEvent.input(urlInput, { target: { value: '   ' } });
  expect(startButton().disabled).toBe(true);
  await fireEvent.input(urlInput, { target: { value: ' https://h/x.zip ' } });
  expect(startButton().disabled).toBe(false);
});

// Records the elements brought into view, as jsdom lays nothing out.
function watchScrolling() {
  const shown = [];
  const scrollIntoView = Element.prototype.scrollIntoView;
  Element.prototype.scrollIntoView = function () {
    shown.push(this);
  };
  return { shown, restore: () => (Element.prototype.scrollIntoView = scrollIntoView) };
}

test('a row added is brought into view and takes the focus; an empty URL row says so next to Start', async () => {
  const { shown, restore } = watchScrolling();
  try {
    fake.respond('dialog:open', () => ['/ev/one', '/ev/two', '/ev/three']);
    await started();
    await fireEvent.input(screen.getByLabelText('Destination'), { target: { value: '/dest' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Add File' }));
    await waitFor(() => expect(screen.getByTitle('/ev/three')).toBeTruthy());
    // The last row the pick added.
    const third = screen.getByTitle('/ev/three').closest('li');
    await waitFor(() => expect(document.activeElement).toBe(third));
    expect(shown).toEqual([third]);
    expect(startButton().disabled).toBe(false);
    expect(startButton().getAttribute('aria-describedby')).toBeNull();

    await fireEvent.click(screen.getByRole('button', { name: 'Add URL' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Add URL' }));
    const fields = screen.getAllByPlaceholderText(/^https:/);
    await waitFor(() => expect(document.activeElement).toBe(fields[1]));
    expect(shown).toEqual([third, fields[0].closest('li'), fields[1].closest('li')]);
    expect(startButton().disabled).toBe(true);
    const hint = screen.getByText('2 URL rows are empty: enter their URLs or remove the rows.');
    expect(startButton().getAttribute('aria-describedby')).toBe(hint.id);

    await fireEvent.input(fields[1], { target: { value: 'https://h/x.zip' } });
    expect(screen.getByText('A URL row is empty: enter its URL or remove the row.')).toBeTruthy();
    await fireEvent.click(screen.getAllByTitle('Remove source')[3]);
    await waitFor(() => expect(startButton().disabled).toBe(false));
    expect(screen.queryByText(/URL rows? (is|are) empty/)).toBeNull();
    // Removing a row brings nothing into view.
    expect(shown).toHaveLength(3);
  } finally {
    restore();
  }
});

test('a row added to the Move list is brought into view and takes the focus too', async () => {
  const { shown, restore } = watchScrolling();
  try {
    fake.respond('dialog:open', () => ['/m/one', '/m/two']);
    await started();
    await fireEvent.click(screen.getByRole('tab', { name: 'Move' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Add Folder' }));
    await waitFor(() => expect(screen.getByTitle('/m/two')).toBeTruthy());
    const last = screen.getByTitle('/m/two').closest('li');
    await waitFor(() => expect(document.activeElement).toBe(last));
    expect(shown).toEqual([last]);
  } finally {
    restore();
  }
});

test('two ticked entries search independently and keep their own status', async () => {
  fake.respond('dialog:open', () => ['/a', '/b']);
  fake.respond('find_icloud_csv', ({ sources: [p] }) => (p === '/a' ? '/a/found.csv' : null));
  await started();
  await fireEvent.click(screen.getByRole('button', { name: 'Add File' }));
  await waitFor(() => expect(screen.getByTitle('/b')).toBeTruthy());
  const boxes = screen.getAllByRole('checkbox', { name: 'iCloud' });
  await fireEvent.click(boxes[0]);
  await fireEvent.click(boxes[1]);
  await waitFor(() => expect(screen.getByText('CSV located')).toBeTruthy());
  await waitFor(() => expect(screen.getByText('CSV not found —')).toBeTruthy());
});

test('a failed CSV search shows "not found" and raises no message', async () => {
  fake.respond('dialog:open', () => '/a');
  fake.respond('find_icloud_csv', () => {
    throw 'walk failed';
  });
  await started();
  await fireEvent.click(screen.getByRole('button', { name: 'Add File' }));
  await waitFor(() => expect(screen.getByTitle('/a')).toBeTruthy());
  await fireEvent.click(screen.getByRole('checkbox', { name: 'iCloud' }));
  await waitFor(() => expect(screen.getByText('CSV not found —')).toBeTruthy());
  expect(screen.queryByRole('alert')).toBeNull();
});

test('the Move tab keeps a list of its own: paths with a remove button each, and the warning', async () => {
  await started();
  await fireEvent.click(screen.getByRole('tab', { name: 'Move' }));
  expect(screen.getByText('No sources selected')).toBeTruthy();
  expect(screen.getByText(/Source files are removed after being verified/)).toBeTruthy();
  expect(screen.queryByRole('button', { name: 'Add URL' })).toBeNull();
  fake.respond('dialog:open', () => ['/m/one', '/m/two']);
  await fireEvent.click(screen.getByRole('button', { name: 'Add File' }));
  await waitFor(() => expect(screen.getByTitle('/m/two')).toBeTruthy());
  expect(fake.invoked('dialog:open')[0].args).toEqual({ directory: false, multiple: true });
  await fireEvent.click(screen.getAllByTitle('Remove source')[0]);
  await waitFor(() => expect(screen.queryByTitle('/m/one')).toBeNull());
  expect(screen.getByTitle('/m/two')).toBeTruthy();
});

test('a late CSV answer follows its entry, not the list position', async () => {
  fake.respond('dialog:open', () => ['/a', '/b']);
  await started();
  await fireEvent.click(screen.getByRole('button', { name: 'Add File' }));
  await waitFor(() => expect(screen.getByTitle('/b')).toBeTruthy());
  const searchA = fake.hold('find_icloud_csv');
  await fireEvent.click(screen.getAllByRole('checkbox', { name: 'iCloud' })[0]);
  await fireEvent.click(screen.getAllByTitle('Remove source')[0]);
  await waitFor(() => expect(screen.queryByTitle('/a')).toBeNull());
  fake.hold('find_icloud_csv');
  await fireEvent.click(screen.getByRole('checkbox', { name: 'iCloud' }));
  await waitFor(() => expect(screen.getByText('Searching for CSV...')).toBeTruthy());
  searchA.resolve('/a/found.csv');
  await searchA.promise;
  await tick();
  expect(screen.getByText('Searching for CSV...')).toBeTruthy();
  expect(screen.queryByText('CSV located')).toBeNull();
});

test('the passphrase is masked until shown, and keeps its label, id and placeholder', async () => {
  await started();
  await fireEvent.click(screen.getByRole('tab', { name: 'iCloud' }));
  const input = screen.getByLabelText('GPG Passphrase');
  expect(input.id).toBe('icloud-password');
  expect(input.placeholder).toBe('Decryption passphrase');
  expect(input.type).toBe('password');
  await fireEvent.input(input, { target: { value: 'open sesame' } });
  await fireEvent.click(screen.getByRole('button', { name: 'Show' }));
  expect(input.type).toBe('text');
  expect(input.value).toBe('open sesame');
  await fireEvent.click(screen.getByRole('button', { name: 'Hide' }));
  expect(input.type).toBe('password');
});

test('ticking Save Report proposes a timestamped path in the destination', async () => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(new Date(2026, 1, 3, 9, 5));
  try {
    await started();
    await fireEvent.click(screen.getByRole('tab', { name: 'Move' }));
    await fireEvent.input(screen.getByLabelText('Destination'), { target: { value: 'D:\\out' } });
    await fireEvent.click(screen.getByRole('checkbox', { name: 'Save Report' }));
    expect(screen.getByLabelText('Report path').value).toBe('D:\\out/move_forensic_report_202602030905.txt');
    fake.respond('dialog:open', () => '/reports');
    await fireEvent.click(screen.getAllByRole('button', { name: 'Browse' })[1]);
    await waitFor(() => expect(screen.getByLabelText('Report path').value).toBe('/reports/move_forensic_report.txt'));
  } finally {
    vi.useRealTimers();
  }
});

test('the proposed report path follows the destination and the tab; Start waits for a path', async () => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(new Date(2026, 1, 3, 9, 5));
  try {
    await started();
    await fireEvent.click(screen.getByRole('tab', { name: 'Move' }));
    fake.respond('dialog:open', () => ['/ev/a']);
    await fireEvent.click(screen.getAllByRole('button', { name: 'Add File' })[0]);
    // Ticked before any destination: no path, and no start.
    await fireEvent.click(screen.getByRole('checkbox', { name: 'Save Report' }));
    const start = screen.getByRole('button', { name: 'Start' });
    expect(screen.getByLabelText('Report path').value).toBe('');
    await fireEvent.input(screen.getByLabelText('Destination'), { target: { value: '/a' } });
    expect(screen.getByLabelText('Report path').value).toBe('/a/move_forensic_report_202602030905.txt');
    expect(start.disabled).toBe(false);
    vi.setSystemTime(new Date(2026, 1, 3, 9, 6));
    await fireEvent.input(screen.getByLabelText('Destination'), { target: { value: '/b' } });
    expect(screen.getByLabelText('Report path').value).toBe('/b/move_forensic_report_202602030906.txt');
    await fireEvent.click(screen.getByRole('tab', { name: 'Copy' }));
    expect(screen.getByLabelText('Report path').value).toBe('/b/forensic_report_202602030906.txt');
    // Cleared by hand: Start waits; a path of one's own then stays.
    await fireEvent.input(screen.getByLabelText('Report path'), { target: { value: '' } });
    await fireEvent.click(screen.getByRole('tab', { name: 'Move' }));
    expect(screen.getByLabelText('Report path').value).toBe('/b/move_forensic_report_202602030906.txt');
    await fireEvent.input(screen.getByLabelText('Report path'), { target: { value: '' } });
    expect(start.disabled).toBe(true);
    await fireEvent.input(screen.getByLabelText('Report path'), { target: { value: '/mine.txt' } });
    expect(start.disabled).toBe(false);
    await fireEvent.input(screen.getByLabelText('Destination'), { target: { value: '/c' } });
    expect(screen.getByLabelText('Report path').value).toBe('/mine.txt');
  } finally {
    vi.useRealTimers();
  }
});

test('a start without sources shows the validation message', async () => {
  await started();
  await fireEvent.click(screen.getByRole('tab', { name: 'iCloud' }));
  await fireEvent.input(screen.getByLabelText('iCloud Production URL'), { target: { value: '   ' } });
  await fireEvent.input(screen.getByLabelText('GPG Passphrase'), { target: { value: 'p' } });
  await fireEvent.input(screen.getByLabelText('Destination'), { target: { value: '/d' } });
  // The button is disabled, so ask the form itself as the button would.
  startButton().disabled = false;
  await fireEvent.click(startButton());
  expect(screen.getByRole('alert').textContent).toBe('A bundle URL, GPG passphrase, and destination are all required.');
});

test('outside texts render as text, never as markup', async () => {
  const evil = '/ev/<img src=x onerror="window.pwned=1">.txt';
  fake.respond('dialog:open', () => evil);
  await started();
  await fireEvent.click(screen.getByRole('button', { name: 'Add File' }));
  await waitFor(() => expect(screen.getByTitle(evil).textContent).toBe(evil));
  expect(document.querySelector('img')).toBeNull();
});

test('the theme starts from the system scheme and the header button flips it', async () => {
  window.matchMedia = (q) => ({ matches: q === '(prefers-color-scheme: dark)' });
  await started();
  await waitFor(() => expect(document.documentElement.classList.contains('dark')).toBe(true));
  const toggle = screen.getByRole('button', { name: 'Toggle theme' });
  expect(toggle.title).toBe('Switch to light theme');
  expect(toggle.querySelector('[data-icon="sun"]')).toBeTruthy();
  await fireEvent.click(toggle);
  expect(document.documentElement.classList.contains('dark')).toBe(false);
  expect(toggle.title).toBe('Switch to dark theme');
  expect(toggle.querySelector('[data-icon="moon"]')).toBeTruthy();
});

test('Change opens the settings window and is hidden on the iCloud tab', async () => {
  await started();
  await fireEvent.click(screen.getByRole('button', { name: 'Change' }));
  expect(fake.invoked('open_settings_window')).toHaveLength(1);
  await fireEvent.click(screen.getByRole('tab', { name: 'iCloud' }));
  expect(screen.queryByRole('button', { name: 'Change' })).toBeNull();
});
