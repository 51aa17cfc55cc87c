import { beforeEach, expect, test, vi } from 'vitest';
import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { fake } from '$lib/testing/fake_shell.js';
import HelpPage from './+page.svelte';

vi.mock('$lib/shell.js', async () => (await import('$lib/testing/fake_shell.js')).fake.module);

beforeEach(() => {
  fake.reset();
  window.matchMedia = () => ({ matches: false });
});

const footerLines = () => [...document.querySelectorAll('footer p')].map((p) => p.textContent);

test('the footer names the version and maker from app_info', async () => {
  fake.respond('app_info', () => ({ company: 'Corvane', version: '26.1.0', copyright: '© 2026 Corvane. All rights reserved.' }));
  render(HelpPage);
  await waitFor(() => expect(footerLines()).toEqual(['Vesk 26.1.0 — Corvane', '© 2026 Corvane. All rights reserved.']));
});

test('without app_info the footer keeps the initial values', async () => {
  fake.respond('app_info', () => {
    throw 'gone';
  });
  render(HelpPage);
  await waitFor(() => expect(fake.invoked('app_info')).toHaveLength(1));
  await Promise.resolve();
  expect(footerLines()).toEqual(['Vesk  — Corvane', '']);
});

test('absent fields of the answer count as empty; markup in them stays text', async () => {
  fake.respond('app_info', () => ({ version: '<b>9</b>' }));
  render(HelpPage);
  await waitFor(() => expect(footerLines()).toEqual(['Vesk <b>9</b> — ', '']));
  expect(document.querySelector('footer b')).toBeNull();
});

test('six section links and six sections, in order, with their anchors', () => {
  render(HelpPage);
  const links = screen.getAllByRole('link');
  expect(links.map((a) => [a.textContent, a.getAttribute('href')])).toEqual([
    ['Overview', '#overview'],
    ['Copy', '#copy'],
    ['Move', '#move'],
    ['iCloud', '#icloud'],
    ['Settings', '#settings'],
    ['During a Run', '#run']
  ]);
  const sections = [...document.querySelectorAll('main section')];
  expect(sections.map((s) => [s.id, s.querySelector('h2').textContent])).toEqual([
    ['overview', 'Overview'],
    ['copy', 'Copy Tab'],
    ['move', 'Move Tab'],
    ['icloud', 'iCloud Tab'],
    ['settings', 'Settings'],
    ['run', 'During a Run']
  ]);
  expect(document.title).toBe('Vesk Help');
});

test('Close asks the shell to close this window; the back-to-top button is labelled', async () => {
  render(HelpPage);
  screen.getByRole('button', { name: 'Close' }).click();
  expect(fake.invoked('window:close')).toHaveLength(1);
  expect(screen.getByRole('button', { name: 'Back to top' }).title).toBe('Back to top');
});

test.each([
  { name: 'Esc', init: { key: 'Escape' }, closes: 1 },
  { name: 'Esc with Ctrl', init: { key: 'Escape', ctrlKey: true }, closes: 0 },
  { name: 'Esc ending a composition', init: { key: 'Escape', isComposing: true }, closes: 0 }
])('$name: the help window closes $closes time(s), as the settings window does', async ({ init, closes }) => {
  render(HelpPage);
  await fireEvent.keyDown(window, init);
  expect(fake.invoked('window:close')).toHaveLength(closes);
});
