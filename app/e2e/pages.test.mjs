// The front end's pages in the real window: the settings page and the main
// page in step, the help page's footer, a damaged settings file replaced, and
// the main form's start rule. Screenshots of each page, light and dark, go to
// the artefacts folder.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { holdClipboard, switchToRoute, withApp } from './harness.mjs';

const settingsFile = (appdata) => path.join(appdata, 'com.corvane.vesk', 'settings.json');

async function saveScreenshot(session, name) {
  const dir = process.env.VESK_E2E_ARTIFACTS;
  if (!dir) return;
  await fs.mkdir(dir, { recursive: true });
  // Two animation frames: the page's last change has been painted.
  await session.executeAsync(`const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));`);
  await fs.writeFile(path.join(dir, `${name}.png`), Buffer.from(await session.screenshot(), 'base64'));
}

// The page's own text of an element, once it exists.
const textOf = (s, css) =>
  s.waitFor(`const e = document.querySelector(arguments[0]); return e && e.textContent;`, { args: [css] });

// Clicks the first element matching css whose text is `label` (any text when
// label is null), as the user would.
async function clickOn(s, css, label = null) {
  await s.waitFor(
    `return [...document.querySelectorAll(arguments[0])].some((e) => arguments[1] === null || e.textContent.trim() === arguments[1]);`,
    { args: [css, label] }
  );
  const index = await s.execute(
    `return [...document.querySelectorAll(arguments[0])].findIndex((e) => arguments[1] === null || e.textContent.trim() === arguments[1]);`,
    css,
    label
  );
  const elements = await s.cmd('POST', '/elements', { using: 'css selector', value: css });
  await s.click(elements[index]);
}

// Types into an input the way a keystroke does: the value, then an input event.
function typeInto(s, css, value) {
  return s.execute(
    `const e = document.querySelector(arguments[0]); e.value = arguments[1];
     e.dispatchEvent(new Event('input', { bubbles: true })); return true;`,
    css,
    value
  );
}

// The main page, its agreement accepted: every launch here starts from fresh
// folders, so the agreement gate covers the page until it is accepted.
async function mainReady(s) {
  await s.waitFor(`return document.querySelector('footer')?.textContent.includes('Conflict');`);
  await s.waitFor(`return document.querySelector('[data-testid=eula-text]') !== null`);
  await s.execute(
    `const box = document.querySelector('[data-testid=eula-text]');
     box.scrollTop = box.scrollHeight;
     box.dispatchEvent(new Event('scroll'));`
  );
  await clickOn(s, '[role=dialog] button', 'Accept');
  await s.waitFor(`return document.querySelector('[role=dialog]') === null`);
}

test('a settings change shows in the open main window and is stored', async () => {
  await withApp({}, async (s, app) => {
    const main = await s.windowHandle();
    await mainReady(s);
    assert.match(await textOf(s, 'footer'), /Hash\s*SHA-256/);
    await clickOn(s, 'footer button', 'Change');
    await switchToRoute(s, '/settings');
    await s.waitFor(`return document.querySelector('input[name=algorithm][value=sha256]')?.checked;`);
    await clickOn(s, 'input[name=algorithm][value=blake3]');
    await clickOn(s, 'input[name=threadSpeed][value=slow]');
    await s.switchToWindow(main);
    await s.waitFor(`return /Hash\\s*BLAKE3/.test(document.querySelector('footer').textContent);`);
    assert.match(await textOf(s, 'footer'), /Speed\s*Slow/);
    const stored = JSON.parse(await fs.readFile(settingsFile(app.folders.APPDATA), 'utf8'));
    assert.deepEqual(stored, { algorithm: 'blake3', hash_mode: 'full', conflict_mode: 'skip', thread_speed: 'slow' });
  });
});

test('opening the settings window replaces a damaged settings file with the values it shows', async () => {
  const appdata = await fs.mkdtemp(path.join(os.tmpdir(), 'vesk-e2e-appdata-'));
  try {
    await fs.mkdir(path.dirname(settingsFile(appdata)), { recursive: true });
    await fs.writeFile(settingsFile(appdata), '{"algorithm": "md5", "hash_mode": ');
    await withApp({ env: { APPDATA: appdata } }, async (s) => {
      await mainReady(s);
      await clickOn(s, 'footer button', 'Change');
      await switchToRoute(s, '/settings');
      const expected =
        '{\n  "algorithm": "sha256",\n  "hash_mode": "full",\n  "conflict_mode": "skip",\n  "thread_speed": "full"\n}';
      const deadline = Date.now() + 10000;
      let text;
      do {
        text = await fs.readFile(settingsFile(appdata), 'utf8');
        if (text === expected) break;
        await new Promise((resolve) => setTimeout(resolve, 50));
      } while (Date.now() < deadline);
      assert.equal(text, expected);
      assert.equal(await s.execute(`return document.querySelector('input[name=hashMode]:checked').value;`), 'full');
    });
  } finally {
    await fs.rm(appdata, { recursive: true, force: true });
  }
});

test('the help page: footer from app_info, wrapping links, sections reached below the header, Esc closes it', async () => {
  await withApp({}, async (s) => {
    // The help window opens from the native menu only; the same document at
    // the same route in the main window (400 wide) shows the same page.
    await mainReady(s);
    await s.execute(`location.assign('/help'); return true;`);
    await s.waitFor(`return document.querySelectorAll('footer p')[0]?.textContent === 'Vesk 26.1.0 — Corvane';`);
    assert.match(await s.execute(`return document.querySelectorAll('footer p')[1].textContent;`), /©/);
    assert.equal(await s.title(), 'Vesk Help');

    // Narrower than the navigation: the links wrap within the header.
    assert.equal(
      await s.execute(`const links = [...document.querySelectorAll('nav a')];
        const header = document.querySelector('header').getBoundingClientRect();
        return new Set(links.map((a) => Math.round(a.getBoundingClientRect().top))).size > 1 &&
          links.every((a) => a.getBoundingClientRect().bottom <= header.bottom);`),
      true
    );

    // A link brings its card to 7 rem below the top, under the header that
    // stays in view; following it again from elsewhere scrolls there again.
    const reached = `const rem = parseFloat(getComputedStyle(document.documentElement).fontSize);
      return location.hash === '#move' && document.querySelector('header').getBoundingClientRect().top === 0 &&
        Math.abs(document.getElementById('move').getBoundingClientRect().top - 7 * rem) < 1.5;`;
    await clickOn(s, 'nav a', 'Move');
    await s.waitFor(reached);
    await s.execute(`document.documentElement.style.scrollBehavior = 'auto'; window.scrollTo(0, 0);
      document.documentElement.style.scrollBehavior = ''; return true;`);
    assert.equal(await s.execute(`return window.scrollY;`), 0);
    await clickOn(s, 'nav a', 'Move');
    await s.waitFor(reached);

    // Esc closes the help window as it closes the settings window.
    const help = await s.windowHandle();
    const link = await s.findElement('nav a');
    // The window goes away under the key, and the driver may report that.
    await s.cmd('POST', `/element/${Object.values(link)[0]}/value`, { text: '\uE00C' }).catch(() => {});
    const deadline = Date.now() + 10000;
    while ((await s.windowHandles().catch(() => [])).includes(help)) {
      assert.ok(Date.now() < deadline, 'Esc left the help window open');
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  });
});

test('the start button follows the start rule on the Copy and iCloud tabs', async () => {
  await withApp({}, async (s) => {
    await mainReady(s);
    const startDisabled = () => s.execute(`return [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Start').disabled;`);
    assert.equal(await startDisabled(), true);
    await clickOn(s, 'button', 'Add URL');
    await typeInto(s, '#destination', '/tmp/vesk-out');
    assert.equal(await startDisabled(), true);
    await typeInto(s, 'input[type=url]', '   ');
    assert.equal(await startDisabled(), true);
    await typeInto(s, 'input[type=url]', ' https://127.0.0.1:9/x.zip ');
    assert.equal(await startDisabled(), false);

    await clickOn(s, '[role=tab]', 'iCloud');
    assert.equal(await startDisabled(), true);
    await typeInto(s, '#icloud-url', 'https://127.0.0.1:9/bundle.gpg');
    assert.equal(await startDisabled(), true);
    await typeInto(s, '#icloud-password', 'secret');
    assert.equal(await startDisabled(), false);
    assert.equal(await s.execute(`return document.getElementById('icloud-password').type;`), 'password');
  });
});

const reportPathOf = (s) => s.execute(`return document.querySelector('input[aria-label="Report path"]')?.value ?? null;`);
const tickSaveReport = async (s) =>
  s.click(await s.cmd('POST', '/element', { using: 'xpath', value: `//label[contains(., 'Save Report')]//input` }));
const startDisabledOf = (s) =>
  s.execute(`return [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Start').disabled;`);

test('the proposed report path follows the destination and the tab, a typed one stays', async () => {
  await withApp({}, async (s) => {
    await mainReady(s);
    await typeInto(s, '#destination', '/tmp/vesk-a');
    await tickSaveReport(s);
    assert.match(await reportPathOf(s), /^\/tmp\/vesk-a\/forensic_report_\d{12}\.txt$/);
    await typeInto(s, '#destination', '/tmp/vesk-b');
    assert.match(await reportPathOf(s), /^\/tmp\/vesk-b\/forensic_report_\d{12}\.txt$/);
    await clickOn(s, '[role=tab]', 'Move');
    assert.match(await reportPathOf(s), /^\/tmp\/vesk-b\/move_forensic_report_\d{12}\.txt$/);
    await saveScreenshot(s, 'report-path-follows-destination');
    await typeInto(s, 'input[aria-label="Report path"]', '/tmp/mine.txt');
    await typeInto(s, '#destination', '/tmp/vesk-c');
    await clickOn(s, '[role=tab]', 'Copy');
    assert.equal(await reportPathOf(s), '/tmp/mine.txt');
  });
});

test('Save Report ticked with an empty path keeps Start disabled', async () => {
  await withApp({}, async (s) => {
    await mainReady(s);
    // Ticked before any destination: the path stays empty.
    await tickSaveReport(s);
    assert.equal(await reportPathOf(s), '');
    await clickOn(s, 'button', 'Add URL');
    await typeInto(s, 'input[type=url]', 'https://127.0.0.1:9/x.zip');
    assert.equal(await startDisabledOf(s), true);
    await typeInto(s, '#destination', '/tmp/vesk-out');
    assert.match(await reportPathOf(s), /^\/tmp\/vesk-out\/forensic_report_\d{12}\.txt$/);
    assert.equal(await startDisabledOf(s), false);
    await typeInto(s, 'input[aria-label="Report path"]', '');
    assert.equal(await startDisabledOf(s), true);
    await saveScreenshot(s, 'save-report-without-path');
    await tickSaveReport(s);
    assert.equal(await startDisabledOf(s), false);
  });
});

test('a destination given on the command line fills the form', async () => {
  await withApp({ args: ['--destination', '/tmp/vesk e2e/from the command line'] }, async (s) => {
    await s.waitFor(`return document.getElementById('destination')?.value === '/tmp/vesk e2e/from the command line';`);
  });
});

// Runs `body(s, app, paths)` in a window whose source list holds nine
// pasted files, more than it shows at once; `name(i)` names the i-th file.
async function withFullSourceList(prefix, name, body) {
  const root = await fs.mkdtemp(path.join(os.tmpdir(), prefix));
  const paths = Array.from({ length: 9 }, (_, i) => path.join(root, name(i)));
  for (const p of paths) await fs.writeFile(p, 'x');
  const release = await holdClipboard(paths);
  try {
    await withApp({ args: ['--paste-destination', path.join(root, 'out')] }, async (s, app) => {
      await mainReady(s);
      await s.waitFor(`return document.querySelectorAll('[aria-label="Remove source"]').length === 9;`);
      await body(s, app, paths);
    });
  } finally {
    release();
    await fs.rm(root, { recursive: true, force: true });
  }
}

test('layout and keyboard: a source row\'s × takes a click once the list scrolls, the header hides what scrolls under it, the settings radios show the focus, Esc closes the settings', async () => {
  await withFullSourceList('vesk-e2e-layout-', (i) => `exhibit-${i}-with-a-long-name-that-fills-the-row.bin`, async (s, app, paths) => {
    // The list scrolls; the last row's × is clicked at its centre, where
    // the scroll bar is drawn over the list.
    const box = `document.querySelector('[aria-label="Remove source"]').closest('.overflow-y-auto')`;
    assert.equal(await s.execute(`const b = ${box}; return b.scrollHeight > b.clientHeight;`), true);
    await s.execute(`const b = ${box}; b.scrollTop = b.scrollHeight; return true;`);
    await app.screenshot('layout-sources-scrolled');
    const buttons = await s.cmd('POST', '/elements', { using: 'css selector', value: '[aria-label="Remove source"]' });
    await s.click(buttons[8]);
    await s.waitFor(`return document.querySelectorAll('[aria-label="Remove source"]').length === 8;`);
    assert.equal(await s.execute(`return document.querySelector('[title="' + arguments[0] + '"]');`, paths[8]), null);

    // The sticky header is opaque: nothing shows through it.
    const background = await s.execute(`return getComputedStyle(document.querySelector('header')).backgroundColor;`);
    assert.match(background, /^rgb\(/, `the header's background is ${background}`);
    await s.execute(`window.scrollTo(0, 120); return true;`);
    await app.screenshot('layout-header-over-content');

    // Tab moves the focus to the next group's radio, which shows it.
    await clickOn(s, 'footer button', 'Change');
    await switchToRoute(s, '/settings');
    await s.waitFor(`return document.querySelector('input[name=algorithm]:checked');`);
    // No window manager gives the window the focus: a second request does.
    await s.invoke('open_settings_window');
    await s.waitFor(`return document.hasFocus();`);
    const checked = await s.findElement('input[name=algorithm]:checked');
    await s.cmd('POST', `/element/${Object.values(checked)[0]}/value`, { text: '\uE004' });
    const ring = await s.waitFor(
      `const e = document.activeElement;
       if (!e || e.name !== 'hashMode' || !e.matches(':focus-visible')) return false;
       const st = getComputedStyle(e);
       return [st.outlineStyle, st.outlineWidth];`
    );
    assert.deepEqual(ring, ['solid', '2px']);
    await app.screenshot('layout-settings-radio-focus');

    // Esc closes the settings window, from the keyboard as a user presses it.
    const settings = await s.windowHandle();
    const focused = await s.findElement('input[name=hashMode]:checked');
    // The window goes away under the key, and the driver may report that.
    await s.cmd('POST', `/element/${Object.values(focused)[0]}/value`, { text: '\uE00C' }).catch(() => {});
    const deadline = Date.now() + 10000;
    while ((await s.windowHandles()).includes(settings)) {
      assert.ok(Date.now() < deadline, 'Esc left the settings window open');
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  });
});

test('a row added to a full source list comes into view with the focus, and Start says why an empty row holds it back', async () => {
  await withFullSourceList('vesk-e2e-added-row-', (i) => `exhibit-${i}.bin`, async (s, app) => {
    const box = `document.querySelector('[aria-label="Remove source"]').closest('.overflow-y-auto')`;
    assert.equal(await s.execute(`const b = ${box}; return b.scrollHeight > b.clientHeight && b.scrollTop === 0;`), true);
    assert.equal(await startDisabledOf(s), false);

    await clickOn(s, 'button', 'Add URL');
    // The new row's address field has the focus, and is whole in the
    // list's box and in the window, clear of the header and the footer.
    const placed = await s.waitFor(
      `const field = document.activeElement;
       if (!field || field !== [...document.querySelectorAll('input[type=url]')].at(-1)) return false;
       const r = field.getBoundingClientRect();
       const b = (${box}).getBoundingClientRect();
       const top = document.querySelector('header').getBoundingClientRect().bottom;
       const bottom = document.querySelector('footer').getBoundingClientRect().top;
       return r.top >= b.top && r.bottom <= b.bottom && r.top >= top && r.bottom <= bottom &&
         document.querySelectorAll('input[type=url]').length;`
    );
    assert.equal(placed, 1);
    await app.screenshot('added-row-in-view');

    // Start names the empty row, right below it.
    assert.equal(await startDisabledOf(s), true);
    const hint = await s.execute(
      `const start = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Start');
       const hint = document.getElementById(start.getAttribute('aria-describedby'));
       const gap = hint.getBoundingClientRect().top - start.getBoundingClientRect().bottom;
       return [hint.textContent, gap >= 0 && gap < 16];`
    );
    assert.deepEqual(hint, ['A URL row is empty: enter its URL or remove the row.', true]);
    await typeInto(s, 'input[type=url]', 'https://127.0.0.1:9/x.zip');
    await s.waitFor(`return document.getElementById('start-hint') === null;`);
    assert.equal(await startDisabledOf(s), false);
  });
});

// WebKitWebDriver's screenshot never answers while the DMA-BUF renderer or
// compositing is switched off, so the screenshot runs leave both as WebKit
// chooses under the virtual display.
const screenshotEnv = { WEBKIT_DISABLE_DMABUF_RENDERER: undefined, WEBKIT_DISABLE_COMPOSITING_MODE: undefined };

for (const scheme of ['light', 'dark']) {
  test(`each page follows the system's ${scheme} scheme`, async () => {
    const env = { ...screenshotEnv, GTK_THEME: scheme === 'dark' ? 'Adwaita:dark' : 'Adwaita' };
    await withApp({ env }, async (s) => {
      const main = await s.windowHandle();
      const isDark = () => s.execute(`return document.documentElement.classList.contains('dark');`);
      await mainReady(s);
      await s.waitFor(`return document.readyState === 'complete';`);
      assert.equal(await isDark(), scheme === 'dark');
      await saveScreenshot(s, `main-${scheme}`);

      await clickOn(s, 'footer button', 'Change');
      await switchToRoute(s, '/settings');
      await s.waitFor(`return document.querySelector('input[name=algorithm]:checked');`);
      assert.equal(await isDark(), scheme === 'dark');
      await saveScreenshot(s, `settings-${scheme}`);

      // The help window opens from the native menu only; the main window,
      // given the help window's size, shows the same document at its route.
      await s.switchToWindow(main);
      await s.executeAsync(`const done = arguments[0]; window.__VESK_BRIDGE__.setSize(900, 780).then(() => done(true));`);
      await s.execute(`location.assign('/help'); return true;`);
      await s.waitFor(`return document.querySelectorAll('footer p')[0]?.textContent.includes('26.1.0');`);
      assert.equal(await isDark(), scheme === 'dark');
      await saveScreenshot(s, `help-${scheme}`);
    });
  });
}
