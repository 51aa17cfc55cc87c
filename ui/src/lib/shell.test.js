// shell.js against a scripted bridge: the page's view of the native side.
import { afterEach, expect, test, vi } from 'vitest';
import * as shell from '$lib/shell.js';

function installBridge() {
  const handlers = new Map();
  const bridge = {
    invoke: vi.fn(async (cmd) => {
      if (cmd === 'bad') throw 'Command bad not found';
      return { ok: cmd };
    }),
    emit: vi.fn(async () => {}),
    listen: vi.fn(async (event, handler) => {
      handlers.set(event, handler);
      return () => handlers.delete(event);
    }),
    setSize: vi.fn(async () => {}),
    close: vi.fn(async () => {}),
    open: vi.fn(async () => null)
  };
  window.__VESK_BRIDGE__ = bridge;
  return { bridge, fire: (event, payload) => handlers.get(event)?.({ event, payload }), handlers };
}

afterEach(() => {
  delete window.__VESK_BRIDGE__;
});

test('invoke resolves with the answer and rejects with the plain error text', async () => {
  const { bridge } = installBridge();
  await expect(shell.invoke('app_info')).resolves.toEqual({ ok: 'app_info' });
  expect(bridge.invoke).toHaveBeenCalledWith('app_info', {});
  const failure = await shell.invoke('bad').catch((e) => e);
  expect(failure).toBe('Command bad not found');
  expect(shell.errorText(failure)).toBe('Command bad not found');
});

test('window and dialog services go through the bridge methods', async () => {
  const { bridge } = installBridge();
  await shell.setWindowSize(400, 800);
  await shell.closeWindow();
  await shell.openDialog({ directory: true, multiple: false });
  expect(bridge.setSize.mock.calls).toEqual([[400, 800]]);
  expect(bridge.close.mock.calls).toEqual([[]]);
  expect(bridge.open.mock.calls).toEqual([[{ directory: true, multiple: false }]]);
  expect(bridge.invoke).not.toHaveBeenCalled();
});

test('once removes its handler before running it, so a second event is not seen', async () => {
  const { fire, handlers } = installBridge();
  const seen = [];
  await shell.once('app-launched', (e) => {
    seen.push(e.payload);
    expect(handlers.has('app-launched')).toBe(false);
  });
  fire('app-launched', { destination: '/d' });
  fire('app-launched', { destination: '/e' });
  expect(seen).toEqual([{ destination: '/d' }]);
});

test('once handles an event delivered before listen has resolved', async () => {
  const handlers = new Map();
  window.__VESK_BRIDGE__ = {
    // The bridge replays a kept payload at once, inside listen.
    listen: async (event, handler) => {
      handlers.set(event, handler);
      handler({ event, payload: 'kept' });
      return () => handlers.delete(event);
    }
  };
  const seen = [];
  await shell.once('app-launched', (e) => seen.push(e.payload));
  expect(seen).toEqual(['kept']);
  expect(handlers.size).toBe(0);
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
