// @vitest-environment node
// Rules the whole front end keeps, checked over its sources.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { expect, test } from 'vitest';

const src = fileURLToPath(new URL('..', import.meta.url));

function sources(dir = src) {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) return sources(p);
    return /\.(svelte|js)$/.test(name) && !name.endsWith('.test.js') ? [p] : [];
  });
}

test('no text is ever rendered as markup', () => {
  for (const file of sources()) {
    const text = readFileSync(file, 'utf8');
    expect(text, file).not.toMatch(/\{@html|innerHTML|outerHTML|insertAdjacentHTML/);
  }
});

test('only shell.js touches the native bridge', () => {
  for (const file of sources()) {
    if (file.endsWith('/lib/shell.js') || file.includes('/lib/testing/')) continue;
    expect(readFileSync(file, 'utf8'), file).not.toContain('__VESK_BRIDGE__');
  }
});
