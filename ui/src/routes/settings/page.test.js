// The settings page against a fake shell: when it saves, what it sends.
import { beforeEach, expect, test, vi } from 'vitest';
import { tick } from 'svelte';
import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { fake } from '$lib/testing/fake_shell.js';
import SettingsPage from './+page.svelte';

vi.mock('$lib/shell.js', async () => (await import('$lib/testing/fake_shell.js')).fake.module);

const defaults = { algorithm: 'sha256', hash_mode: 'full', conflict_mode: 'skip', thread_speed: 'full' };

beforeEach(() => {
  fake.reset();
  window.matchMedia = () => ({ matches: false });
});

const saves = () => fake.invoked('save_settings').map((c) => c.args);
const announced = () => fake.emitted('settings-changed').map((c) => c.payload);
const radio = (name) => screen.getByRole('radio', { name: new RegExp(`^${name}\\b`) });

async function settle() {
  await tick();
  await Promise.resolve();
  await tick();
}

function selected() {
  return [...document.querySelectorAll('input[type=radio]:checked')].map((r) => `${r.name}=${r.value}`);
}

test('opening saves once, after the load answers, with the loaded record', async () => {
  const load = fake.hold('load_settings');
  render(SettingsPage);
  await settle();
  expect(saves()).toEqual([]);
  const stored = { algorithm: 'blake3', hash_mode: 'no_hash', conflict_mode: 'keep_both', thread_speed: 'slow' };
  load.resolve(stored);
  await waitFor(() => expect(saves()).toHaveLength(1));
  await settle();
  expect(saves()).toEqual([{ settings: stored }]);
  expect(announced()).toEqual([stored]);
  expect(selected()).toEqual(['algorithm=blake3', 'hashMode=no_hash', 'conflictMode=keep_both', 'threadSpeed=slow']);
});

test('a failed load shows the defaults and stores them once, replacing a damaged file', async () => {
  fake.respond('load_settings', () => {
    throw 'missing field `thread_speed` at line 4 column 1';
  });
  render(SettingsPage);
  await waitFor(() => expect(saves()).toHaveLength(1));
  await settle();
  expect(saves()).toEqual([{ settings: defaults }]);
  expect(announced()).toEqual([defaults]);
  expect(selected()).toEqual(['algorithm=sha256', 'hashMode=full', 'conflictMode=skip', 'threadSpeed=full']);
  expect(document.body.textContent).not.toContain('missing field');
});

test('each change sends one whole record to the store and to every window', async () => {
  fake.respond('load_settings', () => defaults);
  render(SettingsPage);
  await waitFor(() => expect(saves()).toHaveLength(1));
  await fireEvent.click(radio('Keep Newer'));
  await settle();
  await fireEvent.click(radio('Half'));
  await settle();
  // Selecting the option already selected saves nothing.
  await fireEvent.click(radio('Half'));
  await settle();
  const first = { ...defaults, conflict_mode: 'keep_newer' };
  const second = { ...first, thread_speed: 'half' };
  expect(saves()).toEqual([{ settings: defaults }, { settings: first }, { settings: second }]);
  expect(announced()).toEqual([defaults, first, second]);
  // Each save is followed by its announcement.
  const order = fake.calls.filter((c) => c.kind !== 'invoke' || c.name === 'save_settings').map((c) => c.kind);
  expect(order).toEqual(['invoke', 'emit', 'invoke', 'emit', 'invoke', 'emit']);
});

test('a choice made before the load answers is replaced by the loaded record', async () => {
  const load = fake.hold('load_settings');
  render(SettingsPage);
  await settle();
  await fireEvent.click(radio('MD5'));
  await settle();
  expect(saves()).toEqual([]);
  load.resolve(defaults);
  await waitFor(() => expect(saves()).toHaveLength(1));
  expect(saves()).toEqual([{ settings: defaults }]);
});

test('a choice made before a failed load is kept and stored', async () => {
  const load = fake.hold('load_settings');
  render(SettingsPage);
  await settle();
  await fireEvent.click(radio('MD5'));
  await settle();
  load.reject('unreadable');
  await waitFor(() => expect(saves()).toHaveLength(1));
  expect(saves()).toEqual([{ settings: { ...defaults, algorithm: 'md5' } }]);
});

test('a stored value no option has selects nothing and is saved back unchanged', async () => {
  const odd = { ...defaults, algorithm: 'SHA-256' };
  fake.respond('load_settings', () => odd);
  render(SettingsPage);
  await waitFor(() => expect(saves()).toHaveLength(1));
  expect(selected()).toEqual(['hashMode=full', 'conflictMode=skip', 'threadSpeed=full']);
  await fireEvent.click(radio('Slow'));
  await settle();
  expect(saves()[1]).toEqual({ settings: { ...odd, thread_speed: 'slow' } });
});

test('failed saves and events raise nothing; the selection stays', async () => {
  fake.respond('load_settings', () => defaults);
  fake.respond('save_settings', () => {
    throw 'disk full';
  });
  render(SettingsPage);
  await waitFor(() => expect(saves()).toHaveLength(1));
  await fireEvent.click(radio('Abort'));
  await settle();
  expect(radio('Abort').checked).toBe(true);
  expect(announced()).toHaveLength(2);
});

test('the four groups carry the stored option values in order', () => {
  fake.respond('load_settings', () => defaults);
  render(SettingsPage);
  const groups = {};
  for (const r of document.querySelectorAll('input[type=radio]')) (groups[r.name] ??= []).push(r.value);
  expect(groups).toEqual({
    algorithm: ['sha256', 'blake3', 'md5'],
    hashMode: ['full', 'no_hash'],
    conflictMode: ['skip', 'keep_both', 'keep_newer', 'overwrite', 'abort'],
    threadSpeed: ['full', 'half', 'slow']
  });
  expect(screen.getAllByRole('heading', { level: 2 }).map((h) => h.textContent)).toEqual([
    'Hash Algorithm',
    'Hash Mode',
    'If Destination File Exists',
    'Speed'
  ]);
  expect(screen.getByText(/file \(1\)\.ext/).tagName).toBe('EM');
});

test('Close asks the shell to close this window', async () => {
  fake.respond('load_settings', () => defaults);
  render(SettingsPage);
  await fireEvent.click(screen.getByRole('button', { name: 'Close' }));
  expect(fake.invoked('window:close')).toHaveLength(1);
});

test.each([
  ['Esc', { key: 'Escape' }, 1],
  ['Esc with Shift', { key: 'Escape', shiftKey: true }, 0],
  ['Esc ending a composition', { key: 'Escape', isComposing: true }, 0],
  ['another key', { key: 'Enter' }, 0]
])('%s: the window closes %i time(s)', async (_, init, closes) => {
  fake.respond('load_settings', () => defaults);
  render(SettingsPage);
  await fireEvent.keyDown(window, init);
  expect(fake.invoked('window:close')).toHaveLength(closes);
});
