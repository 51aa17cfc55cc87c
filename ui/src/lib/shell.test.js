// shell.js against a scripted bridge: the page's view of the native side.
import { afterEach, expect, test, vi } from 'vitest';
import * as shell from '$lib/shell.js';

function installBridge() {
  const bridge = {
    invoke: vi.fn(async (cmd) => {
      if (cmd === 'bad') throw 'Command bad not found';
      return { ok: cmd };
    }),
    emit: vi.fn(async () => {}),
    listen: vi.fn(async () => () => {}),
    once: vi.fn(async () => () => {}),
    setSize: vi.fn(async () => {}),
    close: vi.fn(async () => {}),
    open: vi.fn(async () => ['/a', '/b'])
  };
  window.__VESK_BRIDGE__ = bridge;
  return bridge;
}

afterEach(() => {
  delete window.__VESK_BRIDGE__;
});

test('invoke resolves with the answer and rejects with the plain error text', async () => {
  const bridge = installBridge();
  await expect(shell.invoke('app_info')).resolves.toEqual({ ok: 'app_info' });
  expect(bridge.invoke).toHaveBeenCalledWith('app_info', {});
  const failure = await shell.invoke('bad').catch((e) => e);
  expect(failure).toBe('Command bad not found');
  expect(shell.errorText(failure)).toBe('Command bad not found');
});

test('each operation reaches its bridge method with its arguments', async () => {
  const bridge = installBridge();
  const handler = () => {};
  await shell.emit('settings-changed', { algorithm: 'md5' });
  await shell.listen('copy-work', handler);
  await shell.once('app-launched', handler);
  await shell.setWindowSize(400, 800);
  await shell.closeWindow();
  await expect(shell.openDialog({ directory: true, multiple: true })).resolves.toEqual(['/a', '/b']);
  expect(bridge.emit).toHaveBeenCalledWith('settings-changed', { algorithm: 'md5' });
  expect(bridge.listen).toHaveBeenCalledWith('copy-work', handler);
  expect(bridge.once).toHaveBeenCalledWith('app-launched', handler);
  expect(bridge.setSize).toHaveBeenCalledWith(400, 800);
  expect(bridge.close).toHaveBeenCalledWith();
  expect(bridge.open).toHaveBeenCalledWith({ directory: true, multiple: true });
});

test('a bridge that throws instead of rejecting still gives a rejected promise', async () => {
  const bridge = installBridge();
  bridge.close.mockImplementation(() => {
    throw 'Command close not allowed by ACL';
  });
  await expect(shell.closeWindow()).rejects.toBe('Command close not allowed by ACL');
});

test('without the bridge every call fails instead of throwing', async () => {
  await expect(shell.invoke('app_info')).rejects.toMatch(/bridge/);
  await expect(shell.listen('x', () => {})).rejects.toMatch(/bridge/);
});

test.each([
  ['text', 'text'],
  [new Error('boom'), 'boom'],
  [null, ''],
  [undefined, ''],
  [42, '42']
])('errorText(%s)', (e, text) => {
  expect(shell.errorText(e)).toBe(text);
});
