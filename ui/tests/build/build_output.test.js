// Builds the front end as the application embeds it and checks the document
// shells, the asset layout and the shared style sheet.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';

const uiDir = fileURLToPath(new URL('../..', import.meta.url));
let work;
let out;

beforeAll(() => {
  // Inside ui/ so that the generated modules resolve the project's packages.
  work = mkdtempSync(join(uiDir, '.build-test-'));
  out = join(work, 'out');
  execFileSync(process.execPath, [join(uiDir, 'node_modules/vite/bin/vite.js'), 'build'], {
    cwd: uiDir,
    env: { ...process.env, VESK_UI_OUT: out, VESK_UI_KIT_DIR: join(work, 'kit') },
    stdio: 'pipe'
  });
});

afterAll(() => {
  if (work) rmSync(work, { recursive: true, force: true });
});

const read = (p) => readFileSync(join(out, p), 'utf8');

function files(dir = out) {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    return statSync(p).isDirectory() ? files(p) : ['/' + relative(out, p)];
  });
}

// Every module or style path a shell names, in links and in its script.
const modulePaths = (html) => [...html.matchAll(/(?:href="|import\(")([^"]+)"/g)].map((m) => m[1]);

const computedBase = 'base: new URL(".", location).pathname.slice(0, -1)';

describe('document shells', () => {
  test('settings.html and help.html carry the same bytes', () => {
    expect(read('settings.html')).toBe(read('help.html'));
  });

  test('the root shell names its modules from the root, with an empty base', () => {
    const html = read('index.html');
    const paths = modulePaths(html);
    expect(paths.length).toBeGreaterThan(2);
    for (const p of paths) expect(p).toMatch(/^\/_app\/immutable\//);
    expect(html).toContain('base: ""');
  });

  test('the page shell names its modules relative to itself and computes its base', () => {
    const html = read('settings.html');
    const paths = modulePaths(html);
    expect(paths.length).toBeGreaterThan(2);
    for (const p of paths) expect(p).toMatch(/^\.\/_app\/immutable\//);
    expect(html).toContain(computedBase);
  });

  test('the two shells differ only in their paths and base', () => {
    const asRoot = read('settings.html').replaceAll('"./_app/', '"/_app/').replace(computedBase, 'base: ""');
    expect(asRoot).toBe(read('index.html'));
  });

  test('a shell holds the head, one wrapper and the start script, and no page', () => {
    const html = read('index.html');
    expect(html).toMatch(/^<!doctype html>\s*<html lang="en">/);
    const head = html.slice(html.indexOf('<head>'), html.indexOf('</head>'));
    expect([...head.matchAll(/<meta [^>]*>/g)].map((m) => m[0])).toEqual([
      '<meta charset="utf-8" />',
      '<meta name="viewport" content="width=device-width, initial-scale=1" />',
      '<meta name="text-scale" content="scale" />'
    ]);
    for (const link of head.matchAll(/<link [^>]*>/g)) expect(link[0]).toContain('rel="modulepreload"');
    const body = html.slice(html.indexOf('<body>') + 6, html.indexOf('</body>')).trim();
    expect(body).toMatch(/^<div style="display: contents">\s*<script>[\s\S]*<\/script>\s*<\/div>$/);
    // The router fetches page modules and style sheets; the shell names none.
    expect(html).not.toMatch(/\/nodes\/|\.css/);
    expect(html).toMatch(/import\("\/_app\/immutable\/entry\/start\.[\w-]{8}\.js"\)/);
    expect(html).toMatch(/import\("\/_app\/immutable\/entry\/app\.[\w-]{8}\.js"\)/);
  });

  test('every path a shell names exists in the build', () => {
    const all = new Set(files());
    for (const p of modulePaths(read('index.html'))) expect(all.has(p), p).toBe(true);
    for (const p of modulePaths(read('settings.html'))) expect(all.has(p.slice(1)), p).toBe(true);
  });
});

describe('assets', () => {
  test('every file follows the layout the asset table expects', () => {
    const scheme = [
      /^\/(index|settings|help)\.html$/,
      /^\/robots\.txt$/,
      /^\/_app\/version\.json$/,
      /^\/_app\/env\.js$/,
      /^\/_app\/immutable\/entry\/(start|app)\.[\w-]{8}\.js$/,
      /^\/_app\/immutable\/nodes\/\d+\.[\w-]{8}\.js$/,
      /^\/_app\/immutable\/chunks\/[\w-]{8}\.js$/,
      /^\/_app\/immutable\/assets\/\d+\.[\w-]{8}\.css$/
    ];
    for (const f of files()) expect(scheme.some((r) => r.test(f)), f).toBe(true);
  });

  test('the version stamp and the crawler file', () => {
    const { version, ...rest } = JSON.parse(read('_app/version.json'));
    expect(rest).toEqual({});
    expect(version).toMatch(/^\d+$/);
    expect(read('robots.txt')).toBe('# allow crawling everything by default\nUser-agent: *\nDisallow:\n');
  });

  test('the help page has its own style sheet turning on smooth scrolling', () => {
    const sheets = files().filter((f) => f.endsWith('.css'));
    expect(sheets).toHaveLength(2);
    const own = sheets.map((f) => read(f.slice(1))).find((css) => css.length < 200);
    expect(own.replace(/\s/g, '')).toBe('html{scroll-behavior:smooth}');
  });
});

// name, light, dark
const tokens = `surface #f4f5f7 #0f1216|panel #fff #171b21|panel-subtle #f8f9fb #12161b
|panel-hover #eef0f4 #212731|field #fff #0c0f13|chip #eceff3 #242b36|disabled #cfd4dd #3a424f
|ink #1a1d23 #e3e7ee|ink-strong #0b0d11 #f6f8fb|muted #646d7e #98a1b0|faint #939cad #6c7686
|on-accent #fff #fff|line #e2e5ea #242a34|line-soft #d3d8e0 #2f3743|line-subtle #edeff3 #1c212a
|accent #2a5fd0 #3b6fd4|accent-hover #1f4bab #4d80e4|accent-muted #a8bce8 #33456b
|accent-text #22539a #7aa5ee|accent-ring #3d7ae0 #4d80e4|accent-bg #e6edfb #1a2740
|danger #c0392f #e5776c|danger-hover #a32e25 #f0928a|danger-text-hover #a32e25 #f0928a
|danger-solid #b5342a #a8332a|danger-solid-hover #96281f #bf3c31|danger-strong #8a2620 #f5b5ae
|danger-line #d98b84 #5e2a26|danger-line-soft #eec9c5 #40201d|danger-bg #fdf3f2 #2a1614
|danger-bg-solid #fae4e1 #3a1d19|warn #b0770f #e0a94a|warn-solid #d9930f #c08512
|warn-solid-hover #b87c0a #d4950f|warn-strong #8a5c0b #f0cd8a|warn-line #e2b969 #5c441a
|warn-line-soft #f2dfb4 #3e2f13|warn-bg #fdf8ed #261d0e|warn-bg-solid #faeed3 #362915
|success #1f7a4d #4caf83|success-strong #185f3c #9ad9ba|success-line #7cc09b #245840
|success-bg #e3f3ea #122c21|info #5b4bc4 #a99bf0|info-bg #ece9fa #221e3d`
  .split('|')
  .map((row) => row.trim().split(' '));

describe('shared style sheet', () => {
  let css;
  beforeAll(() => {
    const sheets = files().filter((f) => f.endsWith('.css'));
    css = sheets.map((f) => read(f.slice(1))).find((text) => text.includes('--color-surface'));
  });

  // The declarations of the first rule whose selector matches.
  function block(selector) {
    const at = css.search(selector);
    expect(at, String(selector)).toBeGreaterThanOrEqual(0);
    const open = css.indexOf('{', at);
    return css.slice(open + 1, css.indexOf('}', open));
  }

  test('45 colour tokens, light on the root element and dark under .dark, and nothing else', () => {
    expect(tokens).toHaveLength(45);
    const light = block(/:root\s*,\s*:host\s*\{/);
    const dark = block(/\.dark\s*\{/);
    const decls = (text) =>
      Object.fromEntries([...text.matchAll(/--color-([\w-]+)\s*:\s*([^;}]+)/g)].map((m) => [m[1], m[2].trim()]));
    expect(decls(light)).toEqual(Object.fromEntries(tokens.map(([n, l]) => [n, l])));
    expect(decls(dark)).toEqual(Object.fromEntries(tokens.map(([n, , d]) => [n, d])));
  });

  test('the theme follows the class alone, never the media query', () => {
    expect(css).not.toContain('prefers-color-scheme');
  });

  test('elevated has its light and dark shadow', () => {
    expect(block(/\.elevated\s*\{/).replace(/\s/g, '')).toContain(
      'box-shadow:01px2px-1px#10182814,02px6px-1px#1018280f'
    );
    expect(block(/\.dark \.elevated\s*\{/).replace(/\s/g, '')).toContain(
      'box-shadow:01px2px-1px#00000080,inset01px#ffffff0a'
    );
  });
});
