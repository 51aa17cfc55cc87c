// The main page's runs in the real window, on real files in temporary
// folders: the agreement, a verified copy with its report, a move, pause,
// resume, stop and the unfinished-job banner, deleting what a stopped run
// copied, and a hash mismatch on a download from a loopback server.
// Screenshots of the states checked are kept in VESK_E2E_ARTIFACTS.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { acceptAgreement, focusWindow, holdClipboard, makeUserFolders, withApp } from './harness.mjs';

const limit = { timeout: 180000 };
const artifacts = process.env.VESK_E2E_ARTIFACTS ?? path.join(os.tmpdir(), 'vesk-e2e-artifacts');

// Folders that outlive one launch, so a second start sees the first one's
// agreement and jobs.
async function persistentUser() {
	const { root, ...env } = await makeUserFolders();
	return { root, env, remove: () => fs.rm(root, { recursive: true, force: true }) };
}

// Files of `count` x `size` bytes of distinct content under `dir`, half of
// them in a subfolder.
async function makeFiles(dir, count, size) {
	await fs.mkdir(path.join(dir, 'sub'), { recursive: true });
	const digests = {};
	for (let i = 0; i < count; i++) {
		const data = Buffer.alloc(size, i % 251);
		data.write(`file ${i}`);
		const name = i % 2 ? path.join('sub', `f${i}.bin`) : `f${i}.bin`;
		await fs.writeFile(path.join(dir, name), data);
		digests[name] = createHash('sha256').update(data).digest('hex');
	}
	return digests;
}

const xpathText = (text) => `normalize-space()=${JSON.stringify(text)}`;

async function findButton(s, text) {
	const deadline = Date.now() + 15000;
	for (;;) {
		try {
			return await s.cmd('POST', '/element', { using: 'xpath', value: `//button[${xpathText(text)}]` });
		} catch (e) {
			if (Date.now() > deadline) throw e;
			await new Promise((resolve) => setTimeout(resolve, 50));
		}
	}
}

// Clear of the sticky header and the fixed footer first: the driver's own
// scrolling may leave the button under either, which then takes the click.
async function clickButton(s, text) {
	const button = await findButton(s, text);
	await s.execute(`arguments[0].scrollIntoView({ block: 'center' })`, button);
	await s.click(button);
}

const textOf = (s, selector) =>
	s.execute('return document.querySelector(arguments[0])?.innerText ?? null', selector);

// Adds a URL row for each of `urls`, in order, and types the URL into it.
async function addUrls(s, urls) {
	for (const [i, url] of urls.entries()) {
		await clickButton(s, 'Add URL');
		await s.execute(
			`const input = document.querySelectorAll('input[type=url]')[arguments[0]];
			 input.value = arguments[1];
			 input.dispatchEvent(new Event('input', { bubbles: true }));`,
			i,
			url
		);
	}
}

async function waitForText(s, selector, needle, timeoutMs = 60000) {
	return s.waitFor(
		`const t = document.querySelector(arguments[0])?.innerText ?? ''; return t.includes(arguments[1]) && t;`,
		{ args: [selector, needle], timeoutMs }
	);
}

// WebKit's screenshot waits for a fresh frame, and an idle page draws none:
// a one-pixel animation keeps frames coming while the picture is taken.
async function shot(s, name) {
	await fs.mkdir(artifacts, { recursive: true });
	await s.execute(
		`const d = document.createElement('div');
		 d.id = 'e2e-frame';
		 d.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;opacity:0.01;animation:spin 1s linear infinite';
		 document.body.append(d);`
	);
	const png = await s.screenshot();
	await s.execute(`document.getElementById('e2e-frame')?.remove()`);
	await fs.writeFile(path.join(artifacts, `runs-${name}.png`), Buffer.from(png, 'base64'));
}

const scrollTo = (s, selector) => s.execute(`document.querySelector(arguments[0]).scrollIntoView()`, selector);

async function setInput(s, selector, value) {
	await s.execute(
		`const input = document.querySelector(arguments[0]);
		 input.value = arguments[1];
		 input.dispatchEvent(new Event('input', { bubbles: true }));`,
		selector,
		value
	);
}

// The rows of the results list as drawn: [mark and name, all text].
const resultRows = (s) =>
	s.execute(
		`return [...document.querySelectorAll('[aria-label="Results"] [role=listitem]')].map((li) => li.innerText)`
	);

test('the agreement: accepted once, not asked again; declining closes the window', limit, async () => {
	const user = await persistentUser();
	try {
		await withApp({ env: user.env }, async (s) => {
			await s.waitFor(`return document.querySelector('[data-testid=eula-text]') !== null`);
			await shot(s, 'agreement');
			await acceptAgreement(s);
		});
		await withApp({ env: user.env }, async (s) => {
			await s.waitFor(`return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Start')`);
			// The agreement's answer comes before anything else is shown.
			assert.equal(await s.execute(`return document.querySelector('[role=dialog]')`), null);
		});
	} finally {
		await user.remove();
	}
	await withApp({}, async (s) => {
		await s.waitFor(`return document.querySelector('[data-testid=eula-text]') !== null`);
		// The window goes away under the click, which may then report an error.
		await clickButton(s, 'Decline').catch(() => {});
		const deadline = Date.now() + 10000;
		while ((await s.windowHandles().catch(() => [])).length > 0) {
			assert.ok(Date.now() < deadline, 'the main window stayed open');
			await new Promise((resolve) => setTimeout(resolve, 50));
		}
	});
});

test('a folder copied with SHA-256: every row verified, the report written, the window resized at the start', limit, async () => {
	const root = await fs.mkdtemp(path.join(os.tmpdir(), 'vesk-e2e-copy-'));
	const src = path.join(root, 'evidence');
	const out = path.join(root, 'out');
	await fs.mkdir(out);
	const digests = await makeFiles(src, 12, 64 * 1024);
	const release = await holdClipboard([src]);
	try {
		await withApp({ args: ['--paste-destination', out] }, async (s) => {
			await acceptAgreement(s);
			await s.waitFor(`return document.querySelector('input[placeholder="/path/to/destination"]').value === arguments[0]`, { args: [out] });
			await s.waitFor(`return document.querySelector('[title="' + arguments[0] + '"]') !== null`, { args: [src] });
			assert.deepEqual(await s.execute('return [innerWidth, innerHeight]'), [400, 500]);
			await s.click(await s.cmd('POST', '/element', { using: 'xpath', value: `//label[${xpathText('Save Report')}]//input` }));
			const report = await s.execute(`return document.querySelector('input[placeholder="/path/to/report.txt"]').value`);
			assert.match(report, new RegExp(`^${out}/forensic_report_\\d{12}\\.txt$`));
			await shot(s, 'copy-form');
			await clickButton(s, 'Start');
			await s.waitFor('return innerHeight === 800');
			assert.deepEqual(await s.execute('return [innerWidth, innerHeight]'), [400, 800]);
			await waitForText(s, '[aria-label="Results"]', 'File Details');
			await scrollTo(s, '[aria-label="Results"]');
			await shot(s, 'copy-results');
			const rows = await resultRows(s);
			assert.equal(rows.length, 12);
			for (const row of rows) assert.match(row, /^✓ f\d+\.bin/);
			const results = await textOf(s, '[aria-label="Results"]');
			assert.match(results, /12\s*TOTAL FILES\s*12\s*VERIFIED\s*0\s*FAILED/i);
			for (const digest of Object.values(digests).slice(0, 3)) assert.ok(results.includes(digest));
			assert.match(await textOf(s, '[aria-label="Completed"]'), /Done! 12 files processed\./);
			await findButton(s, 'Run Again');
			const text = await fs.readFile(report, 'utf8');
			assert.match(text, /Vesk Forensic Report/);
			for (const [name, digest] of Object.entries(digests)) {
				assert.ok(text.includes(digest), `report lacks ${name}`);
				assert.deepEqual(await fs.readFile(path.join(out, 'evidence', name)), await fs.readFile(path.join(src, name)));
			}
			// "Run Again" proposes a report path of its own: the first report stays.
			await clickButton(s, 'Run Again');
			await s.waitFor(
				`const v = document.querySelector('input[placeholder="/path/to/report.txt"]')?.value;
				 return v !== undefined && v !== arguments[0];`,
				{ args: [report] }
			);
			await findButton(s, 'Run Again');
			assert.equal(await s.execute(`return document.querySelector('[role=alert]')?.innerText ?? null`), null);
			const again = await s.execute(`return document.querySelector('input[placeholder="/path/to/report.txt"]').value`);
			assert.match(again, new RegExp(`^${out}/forensic_report_\\d{12}(_2)?\\.txt$`));
			assert.notEqual(again, report);
			assert.match(await fs.readFile(again, 'utf8'), /Vesk Forensic Report/);
			assert.equal(await fs.readFile(report, 'utf8'), text);
		});
	} finally {
		release();
		await fs.rm(root, { recursive: true, force: true });
	}
});

test('a run of thousands of files: its completion, megabytes of rows in parts, arrives whole and in order', limit, async () => {
	const root = await fs.mkdtemp(path.join(os.tmpdir(), 'vesk-e2e-many-'));
	const src = path.join(root, 'evidence');
	const out = path.join(root, 'out');
	await fs.mkdir(out);
	const files = 2500;
	await makeFiles(src, files, 64);
	const release = await holdClipboard([src]);
	try {
		await withApp({ args: ['--paste-destination', out] }, async (s) => {
			await acceptAgreement(s);
			await s.waitFor(`return document.querySelector('[title="' + arguments[0] + '"]') !== null`, { args: [src] });
			await clickButton(s, 'Start');
			await waitForText(s, '[aria-label="Results"]', 'File Details');
			assert.match(await textOf(s, '[aria-label="Results"]'), new RegExp(`${files}\\s*TOTAL FILES\\s*${files}\\s*VERIFIED`, 'i'));
			// The list holds a row for every file: its end is the last file's row.
			const list = '[aria-label="Results"] [role=list]';
			await s.execute(`const l = document.querySelector(arguments[0]); l.scrollTop = l.scrollHeight; return true;`, list);
			const last = await s.waitFor(
				`const rows = document.querySelectorAll(arguments[0] + ' [role=listitem]');
				 const row = rows[rows.length - 1];
				 return row && row.dataset.index === String(arguments[1] - 1) && row.innerText;`,
				{ args: [list, files] }
			);
			assert.match(last, /^✓ f\d+\.bin/);
		});
	} finally {
		release();
		await fs.rm(root, { recursive: true, force: true });
	}
});

// Starts a copy of `src` into `out` from the clipboard and the paste
// destination, pauses it at once, and hands over with the run paused.
async function startPausedCopy(s, src, out) {
	await acceptAgreement(s);
	await s.waitFor(`return document.querySelector('[title="' + arguments[0] + '"]') !== null`, { args: [src] });
	await clickButton(s, 'Start');
	await clickButton(s, 'Pause');
	await findButton(s, 'Resume');
}

const stoppedPrompt = '[role=alertdialog][aria-label="Stopped"]';

test('pause, resume, stop, keep the files; the banner offers the job and resumes it to the end', limit, async () => {
	const root = await fs.mkdtemp(path.join(os.tmpdir(), 'vesk-e2e-stop-'));
	const src = path.join(root, 'evidence');
	const out = path.join(root, 'out');
	await fs.mkdir(out);
	const digests = await makeFiles(src, 24, 16 * 1024 * 1024);
	const user = await persistentUser();
	const release = await holdClipboard([src]);
	try {
		await withApp({ args: ['--paste-destination', out], env: user.env }, async (s) => {
			await startPausedCopy(s, src, out);
			await shot(s, 'paused');
			// Paused: no veil over the form.
			assert.equal(await s.execute(`return document.querySelector('[data-testid=busy-overlay]')`), null);
			await clickButton(s, 'Resume');
			await findButton(s, 'Pause');
			await clickButton(s, 'Pause');
			await findButton(s, 'Resume');
			await clickButton(s, 'Stop');
			await waitForText(s, stoppedPrompt, 'What would you like to do with the files copied so far?');
			await shot(s, 'stopped');
			assert.deepEqual(
				await s.execute(`return [...document.querySelectorAll(arguments[0] + ' button')].map((b) => b.textContent.trim())`, stoppedPrompt),
				['Resume', 'Keep Files', 'Delete All Copied Files']
			);
			await clickButton(s, 'Keep Files');
			const banner = await waitForText(s, '[aria-label="Unfinished job"]', 'Unfinished copy from');
			assert.match(banner, /will be kept\./);
			assert.ok(banner.includes(`${src} → ${out}`));
			await shot(s, 'banner');
			await clickButton(s, 'Resume');
			await waitForText(s, '[aria-label="Results"]', 'File Details', 120000);
			assert.match(await textOf(s, '[aria-label="Completed"]'), /^COMPLETED\s+Resuming forensic copy\.\.\.\n/i);
			const results = await textOf(s, '[aria-label="Results"]');
			assert.match(results, /24\s*TOTAL FILES\s*24\s*VERIFIED\s*0\s*FAILED/i);
			await s.waitFor(`return document.querySelector('[aria-label="Unfinished job"]') === null`);
			for (const name of Object.keys(digests)) {
				assert.deepEqual(await fs.readFile(path.join(out, 'evidence', name)), await fs.readFile(path.join(src, name)));
			}
		});
	} finally {
		release();
		await user.remove();
		await fs.rm(root, { recursive: true, force: true });
	}
});

test('stop, then delete what the run copied', limit, async () => {
	const root = await fs.mkdtemp(path.join(os.tmpdir(), 'vesk-e2e-delete-'));
	const src = path.join(root, 'evidence');
	const out = path.join(root, 'out');
	await fs.mkdir(out);
	await makeFiles(src, 24, 16 * 1024 * 1024);
	const release = await holdClipboard([src]);
	try {
		await withApp({ args: ['--paste-destination', out] }, async (s) => {
			await startPausedCopy(s, src, out);
			await clickButton(s, 'Resume');
			// Let some files land before the stop.
			await s.waitFor(`return /Copied /.test(document.querySelector('[aria-label="Completed"]')?.innerText ?? '')`, { timeoutMs: 60000 });
			await clickButton(s, 'Pause');
			await findButton(s, 'Resume');
			await clickButton(s, 'Stop');
			await waitForText(s, stoppedPrompt, 'Vesk was stopped.');
			const copied = (await fs.readdir(path.join(out, 'evidence'), { recursive: true })).filter((f) => f.endsWith('.bin'));
			assert.ok(copied.length > 0);
			await clickButton(s, 'Delete All Copied Files');
			const log = await waitForText(s, '[aria-label="Completed"]', 'Deleted ');
			assert.match(log, /Deleted \d+ copied file\(s\)/);
			await shot(s, 'deleted');
			await findButton(s, 'Start');
			const left = await fs.readdir(out, { recursive: true });
			assert.deepEqual(left.filter((f) => f.endsWith('.bin')), []);
			// The sources are untouched.
			assert.equal((await fs.readdir(src, { recursive: true })).filter((f) => f.endsWith('.bin')).length, 24);
		});
	} finally {
		release();
		await fs.rm(root, { recursive: true, force: true });
	}
});

// A move job of `src` into `out` that never ran, in `user`'s job store: the
// job store lists it as unfinished, and the banner is the page's way to run
// a job it did not assemble itself.
async function writeMoveJob(user, id, createdAt, src, out, speed) {
	const jobs = path.join(user.env.APPDATA, 'com.corvane.vesk', 'jobs');
	await fs.mkdir(jobs, { recursive: true });
	const spec = {
		sources: [{ location: src, expected_hash: null, icloud_csv: null }],
		destination: out,
		algorithm: 'Sha256',
		hash_mode: 'Full',
		conflict_mode: 'Skip',
		thread_speed: speed,
		move_files: true,
		report_enabled: false,
		report_path: null
	};
	await fs.writeFile(
		path.join(jobs, `${id}.jsonl`),
		JSON.stringify({ record: 'job', id, created_at: createdAt, spec }) + '\n'
	);
}

test('a move from the banner: the sources are gone and every copy verified', limit, async () => {
	const root = await fs.mkdtemp(path.join(os.tmpdir(), 'vesk-e2e-move-'));
	const src = path.join(root, 'evidence');
	const out = path.join(root, 'out');
	await fs.mkdir(out);
	const digests = await makeFiles(src, 6, 32 * 1024);
	const user = await persistentUser();
	await writeMoveJob(user, '20261214-120000-0e2e', '2026-12-14 12:00:00', src, out, 'Full');
	try {
		await withApp({ env: user.env }, async (s) => {
			await acceptAgreement(s);
			const banner = await waitForText(s, '[aria-label="Unfinished job"]', 'Unfinished move from 2026-12-14 12:00:00');
			assert.ok(banner.includes(`${src} → ${out}`));
			// In the 500-pixel start window its buttons show whole, clear of the footer.
			const [buttonBottom, footerTop] = await s.execute(
				`return [document.querySelector('[aria-label="Unfinished job"] button').getBoundingClientRect().bottom,
				         document.querySelector('footer').getBoundingClientRect().top]`
			);
			assert.ok(buttonBottom <= footerTop, `the Resume button ends at ${buttonBottom}, the footer begins at ${footerTop}`);
			await shot(s, 'move-banner');
			await clickButton(s, 'Resume');
			await waitForText(s, '[aria-label="Results"]', 'File Details');
			assert.equal(await s.execute(`return document.querySelector('[role=tab][aria-selected=true]').textContent.trim()`), 'Move');
			await scrollTo(s, '[aria-label="Results"]');
			await shot(s, 'move-results');
			const rows = await resultRows(s);
			assert.equal(rows.length, 6);
			for (const row of rows) assert.match(row, /^✓ /);
			for (const [name, digest] of Object.entries(digests)) {
				const copy = await fs.readFile(path.join(out, 'evidence', name));
				assert.equal(createHash('sha256').update(copy).digest('hex'), digest);
				await assert.rejects(fs.access(path.join(src, name)));
			}
		});
	} finally {
		await user.remove();
		await fs.rm(root, { recursive: true, force: true });
	}
});

// Where the element found by `selector` is drawn, and the band between the
// sticky header and the fixed footer that shows it whole.
const placeOf = (s, selector) =>
	s.execute(
		`const r = document.querySelector(arguments[0]).getBoundingClientRect();
		 return { top: r.top, bottom: r.bottom,
		          header: document.querySelector('header').getBoundingClientRect().bottom,
		          footer: document.querySelector('footer').getBoundingClientRect().top };`,
		selector
	);

// Runs `body(s, app)` in a window started with thirty folders on the
// clipboard and an unfinished move in its job store, once its banner is
// shown and the thirty rows are in the source list.
async function withPastedRowsAndBanner(prefix, body) {
	const root = await fs.mkdtemp(path.join(os.tmpdir(), prefix));
	const out = path.join(root, 'out');
	await fs.mkdir(out);
	const folders = [];
	for (let i = 0; i < 30; i++) {
		folders.push(path.join(root, `exhibit-${i}`));
		await fs.mkdir(folders[i]);
	}
	const user = await persistentUser();
	await writeMoveJob(user, '20261214-120000-0e2e', '2026-12-14 12:00:00', folders[0], out, 'Full');
	await withApp({ env: user.env }, (s) => acceptAgreement(s));
	const release = await holdClipboard(folders);
	try {
		await withApp({ args: ['--paste-destination', out], env: user.env }, async (s, app) => {
			await waitForText(s, '[aria-label="Unfinished job"]', 'Unfinished move from 2026-12-14 12:00:00');
			await s.waitFor(`return document.querySelectorAll('[aria-label="Remove source"]').length === 30`);
			assert.deepEqual(await s.execute('return [innerWidth, innerHeight]'), [400, 500]);
			await body(s, app);
		});
	} finally {
		release();
		await user.remove();
		await fs.rm(root, { recursive: true, force: true });
	}
}

// Whether the element found by `selector` is drawn whole between the sticky
// header and the fixed footer.
const wholeInRoom = `const r = document.querySelector(arguments[0]).getBoundingClientRect();
	 return r.top >= document.querySelector('header').getBoundingClientRect().bottom &&
	        r.bottom <= document.querySelector('footer').getBoundingClientRect().top;`;

test('started with thirty folders on the clipboard, the banner of an unfinished move shows its Resume button whole above the footer', limit, async () => {
	await withPastedRowsAndBanner('vesk-e2e-banner-paste-', async (s, app) => {
		const resume = '[aria-label="Unfinished job"] button';
		// The rows arrive after the banner, or before it: either way it ends
		// in view once the page is laid out.
		const whole = await s.waitFor(wholeInRoom, { args: [resume], timeoutMs: 10000 }).catch(() => false);
		await app.screenshot('runs-banner-after-paste');
		const at = await placeOf(s, resume);
		assert.ok(whole, `the Resume button is drawn from ${at.top} to ${at.bottom}, between ${at.header} and ${at.footer}`);
		assert.equal(await s.execute(`return document.querySelector(arguments[0]).textContent.trim()`, resume), 'Resume');
	});
});

// One press of Tab (Shift+Tab when `shift`), sent to the page as the
// keyboard sends it: an element's own key command would first scroll the
// element into view.
function pressTab(s, shift) {
	const tab = [{ type: 'keyDown', value: '\uE004' }, { type: 'keyUp', value: '\uE004' }];
	const keys = shift ? [{ type: 'keyDown', value: '\uE008' }, ...tab, { type: 'keyUp', value: '\uE008' }] : tab;
	return s.cmd('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions: keys }] });
}

// The control that has the focus: its name, whether it lies in the header
// or the footer, whether the page shows its ring, and where the ring is
// drawn (its outline, or the box shadow that draws a ring) against the
// bottom of the header and the top of the footer. Whole: the ring lies
// between them.
const focusPlace = `
	const e = document.activeElement;
	if (!e || e === document.body) return null;
	const st = getComputedStyle(e);
	const outline = st.outlineStyle === 'none' ? 0 : parseFloat(st.outlineOffset) + parseFloat(st.outlineWidth);
	const shadow = [...st.boxShadow.matchAll(/(-?[\d.]+)px (-?[\d.]+)px (-?[\d.]+)px (-?[\d.]+)px/g)].map((m) => Number(m[4]));
	const reach = Math.max(0, outline, ...shadow);
	const r = e.getBoundingClientRect();
	const header = document.querySelector('header').getBoundingClientRect().bottom;
	const footer = document.querySelector('footer').getBoundingClientRect().top;
	const top = r.top - reach;
	const bottom = r.bottom + reach;
	return { name: e.getAttribute('aria-label') || e.textContent.trim() || e.id || e.type, fixed: e.closest('header, footer') !== null,
	         ring: e.matches(':focus-visible'), top, bottom, header, footer, whole: top >= header && bottom <= footer };`;

// Presses Tab (Shift+Tab when `shift`) until the focus lands in the header
// or the footer, or `presses` times, and checks each control on the way: its
// ring shown whole between them, once the page has scrolled to it. Keeps a
// screenshot of each control named in `shots`, under the name given there.
// Returns the names in the order reached.
async function tabThrough(s, app, shift, shots, presses = Infinity) {
	const names = [];
	for (let i = 0; i < Math.min(presses, 200); i++) {
		await pressTab(s, shift);
		const at = await s.waitFor(`const p = (() => { ${focusPlace} })(); return p && (p.fixed || p.whole) ? p : false;`, { timeoutMs: 3000 })
			.catch(() => s.execute(focusPlace));
		assert.ok(at, 'the focus left the page');
		if (at.fixed) return names;
		names.push(at.name);
		if (shots[at.name]) await app.screenshot(shots[at.name]);
		assert.ok(at.ring, `${at.name} has the focus without its ring`);
		assert.ok(at.whole, `the focus ring of ${at.name} is drawn from ${at.top} to ${at.bottom}, not whole between the header (${at.header}) and the footer (${at.footer})`);
	}
	if (presses === Infinity) assert.fail('the focus never came back to the header or the footer');
	return names;
}

test('with the page scrolled to keep the banner in view, every control Tab reaches shows its focus ring whole between the header and the footer, down the page and back up', limit, async () => {
	await withPastedRowsAndBanner('vesk-e2e-focus-', async (s, app) => {
		await s.waitFor(wholeInRoom, { args: ['[aria-label="Unfinished job"]'], timeoutMs: 10000 });
		assert.ok((await s.execute('return scrollY')) > 0, 'the banner is in view without a scroll');
		const release = await focusWindow(s);
		try {
			// From the header's own button, the first stop is the Copy tab.
			await s.execute(`document.querySelector('[aria-label="Toggle theme"]').focus({ preventScroll: true }); return true;`);
			const down = await tabThrough(s, app, false, { Copy: 'runs-focus-tab', Start: 'runs-focus-start' });
			assert.deepEqual(down.slice(0, 3), ['Copy', 'Move', 'iCloud']);
			assert.ok(down.includes('Resume') && down.includes('Start'), `the stops were ${down.join(', ')}`);
			const up = await tabThrough(s, app, true, { Copy: 'runs-focus-tab-back' });
			assert.deepEqual(up, [...down].reverse());

			// Scrolled until the tabs show only their last 3 pixels below the
			// header, where the browser counts them as shown, Tab onto the
			// Copy tab brings it clear.
			await s.execute(
				`const tab = document.querySelector('[role=tab]').getBoundingClientRect();
				 scrollBy(0, tab.bottom - document.querySelector('header').getBoundingClientRect().bottom - 3);
				 document.querySelector('[aria-label="Toggle theme"]').focus({ preventScroll: true });
				 return true;`
			);
			assert.deepEqual(await tabThrough(s, app, false, { Copy: 'runs-focus-tab-under-header' }, 1), ['Copy']);
		} finally {
			await release();
		}
	});
});

test('a download whose expected hash differs is a failure, listed by the Failed filter', limit, async () => {
	const root = await fs.mkdtemp(path.join(os.tmpdir(), 'vesk-e2e-url-'));
	const out = path.join(root, 'out');
	await fs.mkdir(out);
	const body = Buffer.from('evidence served over loopback\n'.repeat(100));
	const server = http.createServer((req, res) => {
		res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': body.length });
		res.end(body);
	});
	await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
	const url = `http://127.0.0.1:${server.address().port}/exhibit-7.bin`;
	try {
		await withApp({}, async (s) => {
			await acceptAgreement(s);
			await clickButton(s, 'Add URL');
			await setInput(s, 'input[type=url]', url);
			await setInput(s, 'input[placeholder="Expected hash (optional)"]', '0'.repeat(64));
			await setInput(s, 'input[placeholder="/path/to/destination"]', out);
			await s.click(await s.cmd('POST', '/element', { using: 'xpath', value: `//label[${xpathText('Save Report')}]//input` }));
			await clickButton(s, 'Start');
			await waitForText(s, '[aria-label="Results"]', 'File Details').catch(async (e) => {
				await fs.writeFile(path.join(artifacts, 'runs-url-failure.txt'), String(await textOf(s, 'body')));
				await shot(s, 'url-failure');
				throw e;
			});
			const results = await textOf(s, '[aria-label="Results"]');
			assert.match(results, /1\s*TOTAL FILES\s*0\s*VERIFIED\s*1\s*FAILED/i);
			// The job stays on record for a retry of its failed file.
			const banner = await waitForText(s, '[aria-label="Unfinished job"]', '1 file(s) failed in your last copy');
			assert.match(banner, /Retry Failed Files/);
			const failed = await s.cmd('POST', '/element', {
				using: 'xpath',
				value: `//section[@aria-label='Results']//button[contains(., 'Failed')]`
			});
			// Clear of the sticky header and the footer.
			await s.execute(`arguments[0].scrollIntoView({ block: 'center' })`, failed);
			await s.click(failed);
			const link = await waitForText(s, '[aria-label="Results"]', 'Failed · 1 of 1 — show all').catch(async (e) => {
				await fs.writeFile(path.join(artifacts, 'runs-url-failure.txt'), String(await textOf(s, 'body')));
				await shot(s, 'url-failure');
				throw e;
			});
			assert.ok(link);
			const rows = await resultRows(s);
			assert.equal(rows.length, 1);
			assert.match(rows[0], /^✗ exhibit-7\.bin/);
			await scrollTo(s, '[aria-label="Results"]');
			await shot(s, 'hash-mismatch');
			const log = await textOf(s, '[aria-label="Completed"]');
			assert.match(log, /⚠ 1 file\(s\) failed\./);
			assert.match(log, /✗ Failed exhibit-7\.bin: .*Hash mismatch.* \(1 of 1\)/);
			assert.doesNotMatch(log, /Copied exhibit-7/);

			// The retry's form asks for what the job asked for: the digest the
			// user gave, and the report.
			await clickButton(s, 'Retry Failed Files');
			await waitForText(s, '[aria-label="Completed"]', 'Resuming forensic copy...');
			await waitForText(s, '[aria-label="Results"]', 'File Details');
			assert.equal(await s.execute(`return document.querySelector('input[type=url]').value`), url);
			assert.equal(await s.execute(`return document.querySelector('input[placeholder="Expected hash (optional)"]').value`), '0'.repeat(64));
			assert.equal(
				await s.execute(`return document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue.checked`,
					`//label[${xpathText('Save Report')}]//input`),
				true
			);
			await shot(s, 'retry-form');
		});
	} finally {
		server.close();
		await fs.rm(root, { recursive: true, force: true });
	}
});

test('a download that failed and is tried again with Retry Failed Files is saved under its own name', limit, async () => {
	const root = await fs.mkdtemp(path.join(os.tmpdir(), 'vesk-e2e-retry-name-'));
	const out = path.join(root, 'out');
	await fs.mkdir(out);
	const body = Buffer.from('found at last\n');
	let found = false;
	const server = http.createServer((req, res) => {
		if (!found) {
			res.writeHead(404, { 'content-length': 0 });
			res.end();
			return;
		}
		res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': body.length });
		res.end(body);
	});
	await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
	try {
		await withApp({ args: ['--destination', out] }, async (s, app) => {
			await acceptAgreement(s);
			await addUrls(s, [`http://127.0.0.1:${server.address().port}/missing.bin`]);
			await clickButton(s, 'Start');
			await waitForText(s, '[aria-label="Results"]', 'File Details');
			await waitForText(s, '[aria-label="Unfinished job"]', '1 file(s) failed in your last copy');
			assert.deepEqual(await fs.readdir(out), []);
			found = true;
			await clickButton(s, 'Retry Failed Files');
			await waitForText(s, '[aria-label="Completed"]', 'Resuming forensic copy...');
			await waitForText(s, '[aria-label="Results"]', 'File Details');
			await app.screenshot('runs-retried-download');
			assert.match(await textOf(s, '[aria-label="Results"]'), /1\s*TOTAL FILES\s*0\s*VERIFIED\s*0\s*FAILED/i);
			assert.deepEqual(await fs.readdir(out), ['missing.bin']);
			assert.deepEqual(await fs.readFile(path.join(out, 'missing.bin')), body);
		});
	} finally {
		server.close();
		await fs.rm(root, { recursive: true, force: true });
	}
});

test('failed downloads are logged as failed with their reason, and one numbering counts every item to the total', limit, async () => {
	const root = await fs.mkdtemp(path.join(os.tmpdir(), 'vesk-e2e-numbering-'));
	const src = path.join(root, 'evidence');
	const out = path.join(root, 'out');
	await fs.mkdir(out);
	await makeFiles(src, 3, 4096);
	const server = http.createServer((req, res) => {
		if (req.url !== '/ok.bin' && req.url !== '/bad.bin') {
			res.writeHead(404).end();
			return;
		}
		const body = Buffer.from(`served as ${req.url}\n`);
		res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': body.length });
		res.end(body);
	});
	await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
	const base = `http://127.0.0.1:${server.address().port}`;
	const release = await holdClipboard([src]);
	try {
		await withApp({ args: ['--paste-destination', out] }, async (s, app) => {
			await acceptAgreement(s);
			await s.waitFor(`return document.querySelector('[title="' + arguments[0] + '"]') !== null`, { args: [src] });
			await addUrls(s, ['ok.bin', 'missing.bin', 'bad.bin'].map((name) => `${base}/${name}`));
			await s.execute(
				`const input = document.querySelectorAll('input[placeholder="Expected hash (optional)"]')[2];
				 input.value = arguments[0];
				 input.dispatchEvent(new Event('input', { bubbles: true }));`,
				'0'.repeat(64)
			);
			await clickButton(s, 'Start');
			await waitForText(s, '[aria-label="Results"]', 'File Details');
			const log = await textOf(s, '[aria-label="Completed"]');
			await s.execute(
				`const log = document.querySelector('[aria-label="Completed"]');
				 log.scrollIntoView({ block: 'center' });
				 log.scrollTop = 0;`
			);
			await app.screenshot('runs-failed-downloads-log');
			assert.match(log, /✗ Failed missing\.bin: \S.* \(\d of 6\)/);
			assert.match(log, /✗ Failed bad\.bin: Hash mismatch.* \(\d of 6\)/);
			assert.doesNotMatch(log, /(Copied|Moved) (missing|bad)\.bin/);
			assert.match(log, /Copied ok\.bin \(\d of 6\)/);
			// One numbering: each count once, every total the run's.
			const counts = [...log.matchAll(/\((\d+) of (\d+)\)/g)];
			assert.deepEqual(counts.map((m) => Number(m[1])).sort(), [1, 2, 3, 4, 5, 6]);
			assert.ok(counts.every((m) => m[2] === '6'), log);
			assert.match(log, /Done! 6 files processed\./);
			assert.match(log, /⚠ 2 file\(s\) failed\./);
		});
	} finally {
		release();
		server.close();
		await fs.rm(root, { recursive: true, force: true });
	}
});

// Resumes the stored move shown in the banner, lets some of its files
// move, pauses and stops it at the prompt; answers how many of its `total`
// files have left `src`. The files must be large enough that the pause
// lands while the move runs (16 MiB each of 24 on one thread: smaller ones
// were all moved before the pause on a loaded machine).
async function resumeAndStopAMove(s, src, total) {
	await acceptAgreement(s);
	await waitForText(s, '[aria-label="Unfinished job"]', 'Unfinished move from');
	await clickButton(s, 'Resume');
	await s.waitFor(`return /Moved /.test(document.querySelector('[aria-label="Completed"]')?.innerText ?? '')`, { timeoutMs: 60000 });
	await clickButton(s, 'Pause');
	await findButton(s, 'Resume');
	await clickButton(s, 'Stop');
	await waitForText(s, stoppedPrompt, 'Vesk was stopped.');
	return total - (await fs.readdir(src, { recursive: true })).filter((f) => f.endsWith('.bin')).length;
}

test('a stopped move: the delete says what it keeps and why, then what it deleted and kept, with no retry offered', limit, async () => {
	const root = await fs.mkdtemp(path.join(os.tmpdir(), 'vesk-e2e-move-delete-'));
	const src = path.join(root, 'evidence');
	const out = path.join(root, 'out');
	await fs.mkdir(out);
	await makeFiles(src, 24, 16 * 1024 * 1024);
	const user = await persistentUser();
	await writeMoveJob(user, '20261214-130000-0e2f', '2026-12-14 13:00:00', src, out, 'Slow');
	try {
		await withApp({ env: user.env }, async (s, app) => {
			const moved = await resumeAndStopAMove(s, src, 24);
			await clickButton(s, 'Delete All Copied Files');
			const confirm = await waitForText(s, '[role=alertdialog][aria-label="Are you sure?"]', 'Are you sure?');
			assert.match(confirm, /will be kept: they are the only copy left/);
			assert.doesNotMatch(confirm, /permanently destroy/);
			await app.screenshot('runs-move-delete-confirm');
			assert.ok(moved > 0);
			await clickButton(s, 'Yes, Delete Anyway');
			const log = await waitForText(s, '[aria-label="Completed"]', 'Deleted ');
			await findButton(s, 'Start');
			await app.screenshot('runs-move-deleted');
			assert.match(log, new RegExp(`Kept ${moved} moved file\\(s\\) whose source is gone: they are the only copy left\\.`));
			// One message, no invitation to retry what cannot succeed.
			assert.equal(await s.execute(`return document.querySelector('[role=alert]')?.innerText ?? null`), null);
			assert.equal((log.match(/Deleted /g) ?? []).length, 1);
			// The kept files are the moved ones; the others' copies are gone.
			const left = (await fs.readdir(out, { recursive: true })).filter((f) => f.endsWith('.bin'));
			assert.equal(left.length, moved);
			for (const f of left) await assert.rejects(fs.access(path.join(src, path.relative('evidence', f))));
		});
	} finally {
		await user.remove();
		await fs.rm(root, { recursive: true, force: true });
	}
});

test('a second run into the same destination under Skip logs every file and download as skipped, as the results count them, and leaves Run Again where it was', limit, async () => {
	const root = await fs.mkdtemp(path.join(os.tmpdir(), 'vesk-e2e-skip-'));
	const src = path.join(root, 'evidence');
	const out = path.join(root, 'out');
	await fs.mkdir(out);
	await makeFiles(src, 4, 1024);
	const server = http.createServer((req, res) => {
		const body = Buffer.from(`served as ${req.url}\n`);
		res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': body.length });
		res.end(body);
	});
	await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
	const base = `http://127.0.0.1:${server.address().port}`;
	const release = await holdClipboard([src]);
	try {
		await withApp({ args: ['--paste-destination', out] }, async (s) => {
			await acceptAgreement(s);
			await s.waitFor(`return document.querySelector('[title="' + arguments[0] + '"]') !== null`, { args: [src] });
			await addUrls(s, ['one.bin', 'two.bin'].map((name) => `${base}/${name}`));
			await clickButton(s, 'Start');
			await waitForText(s, '[aria-label="Results"]', 'File Details');
			await findButton(s, 'Run Again');
			// Scrolled down to the results, Run Again still in view; the
			// button is pressed where it is drawn.
			const before = await s.execute(
				`const button = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Run Again');
				 window.scrollTo(0, window.scrollY + button.getBoundingClientRect().top - 200);
				 const at = [window.scrollY, button.getBoundingClientRect().top];
				 button.click();
				 return at;`
			);
			assert.ok(before[0] > 0, 'the page is long enough to scroll');
			await waitForText(s, '[aria-label="Completed"]', 'Done! 6 files processed.');
			await waitForText(s, '[aria-label="Results"]', 'File Details');
			const after = await s.execute(
				`const button = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Run Again');
				 return button && [window.scrollY, button.getBoundingClientRect().top];`
			);
			assert.deepEqual(after, before, 'a click where Run Again was lands on Run Again');
			const results = await textOf(s, '[aria-label="Results"]');
			assert.match(results, /6\s*SKIPPED/i);
			assert.match(results, /0\s*VERIFIED/i);
			const log = await textOf(s, '[aria-label="Completed"]');
			const skipped = log.split('\n').filter((l) => l.startsWith('⊘ Skipped '));
			assert.equal(skipped.length, 6, log);
			const files = skipped.filter((l) => /^⊘ Skipped f\d+\.bin: destination file already exists \([1-6] of 6\)$/.test(l));
			const downloads = skipped.filter((l) => /^⊘ Skipped (one|two)\.bin: destination exists \(skip mode\) \([1-6] of 6\)$/.test(l));
			assert.equal(files.length, 4, log);
			assert.equal(downloads.length, 2, log);
			const counts = skipped.map((l) => Number(l.match(/\((\d) of 6\)$/)[1])).sort();
			assert.deepEqual(counts, [1, 2, 3, 4, 5, 6]);
			assert.doesNotMatch(log, /Copied /);
			await shot(s, 'skip-log');
		});
	} finally {
		release();
		server.close();
		await fs.rm(root, { recursive: true, force: true });
	}
});

test('the first run after the start grows the window and leaves Run Again under the point where Start was clicked', limit, async () => {
	const root = await fs.mkdtemp(path.join(os.tmpdir(), 'vesk-e2e-first-run-'));
	const src = path.join(root, 'evidence');
	const out = path.join(root, 'out');
	await fs.mkdir(out);
	await makeFiles(src, 12, 1024);
	const files = (await fs.readdir(src)).filter((f) => f.endsWith('.bin')).map((f) => path.join(src, f));
	const release = await holdClipboard(files);
	try {
		await withApp({ args: ['--paste-destination', out] }, async (s, app) => {
			await acceptAgreement(s);
			await s.waitFor(`return document.querySelectorAll('[aria-label="Remove source"]').length === arguments[0]`, { args: [files.length] });
			assert.deepEqual(await s.execute('return [innerWidth, innerHeight]'), [400, 500]);
			const start = await findButton(s, 'Start');
			const before = await s.execute(
				`window.scrollTo(0, document.documentElement.scrollHeight);
				 return [window.scrollY, arguments[0].getBoundingClientRect().top];`,
				start
			);
			assert.ok(before[0] > 0, 'the page is long enough to scroll');
			await app.screenshot('runs-first-run-start');
			await s.click(start);
			await s.waitFor('return innerHeight === 800');
			await waitForText(s, '[aria-label="Results"]', 'File Details');
			const again = await findButton(s, 'Run Again');
			const after = await s.execute(`return [window.scrollY, arguments[0].getBoundingClientRect().top];`, again);
			await app.screenshot('runs-first-run-again');
			assert.deepEqual(after, before, 'a click where Start was lands on Run Again');
		});
	} finally {
		release();
		await fs.rm(root, { recursive: true, force: true });
	}
});

test('a move stopped, kept and resumed numbers its files to the job\'s total, the files moved before included', limit, async () => {
	const root = await fs.mkdtemp(path.join(os.tmpdir(), 'vesk-e2e-move-numbering-'));
	const src = path.join(root, 'evidence');
	const out = path.join(root, 'out');
	await fs.mkdir(out);
	await makeFiles(src, 24, 16 * 1024 * 1024);
	const user = await persistentUser();
	await writeMoveJob(user, '20261214-140000-0e30', '2026-12-14 14:00:00', src, out, 'Slow');
	try {
		await withApp({ env: user.env }, async (s) => {
			const gone = await resumeAndStopAMove(s, src, 24);
			assert.ok(gone > 0 && gone < 24, `${gone} file(s) moved before the stop`);
			await clickButton(s, 'Keep Files');
			await waitForText(s, '[aria-label="Unfinished job"]', 'Unfinished move from');
			await clickButton(s, 'Resume');
			const log = await waitForText(s, '[aria-label="Completed"]', 'Done! 24 files processed.', 120000);
			const numbers = [...log.matchAll(/^Moved f\d+\.bin \((\d+) of (\d+)\)$/gm)].map((m) => [Number(m[1]), Number(m[2])]);
			assert.equal(numbers.length, 24 - gone, log);
			assert.deepEqual(numbers.map(([, total]) => total), numbers.map(() => 24));
			assert.deepEqual(numbers.map(([n]) => n).sort((a, b) => a - b), numbers.map((_, i) => gone + i + 1));
			await shot(s, 'move-resumed-numbering');
		});
	} finally {
		await user.remove();
		await fs.rm(root, { recursive: true, force: true });
	}
});

// An Apple production made here with gpg and Python's zipfile: one part
// holding acct1/Docs/d.txt, listed in the account CSV of the bundle.
async function makeProduction(dir, urlOf) {
	const home = path.join(dir, 'gnupg');
	await fs.mkdir(home, { mode: 0o700 });
	const passphrase = 'pr0duction passphrase ~!';
	await fs.writeFile(path.join(home, 'pass'), passphrase);
	const run = (cmd, args) =>
		new Promise((resolve, reject) => {
			// gpg starts an agent that outlives it: it must not inherit the
			// runner's output, which would keep the test from ending.
			const child = spawn(cmd, args, { stdio: 'ignore' });
			child.once('exit', (code) => (code === 0 ? resolve() : reject(new Error(`${cmd} ended with ${code}`))));
		});
	const zip = (out, entries) =>
		run('/usr/bin/python3', [
			'-c',
			'import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:\n' +
				'    for pair in sys.argv[2:]:\n        name, text = pair.split("=", 1)\n        z.writestr(name, text)',
			out,
			...Object.entries(entries).map(([name, text]) => `${name}=${text}`)
		]);
	const encrypt = (plain, out) =>
		run('gpg', ['--homedir', home, '--batch', '--yes', '--quiet', '--no-symkey-cache', '--pinentry-mode', 'loopback',
			'--passphrase-file', path.join(home, 'pass'), '--s2k-count', '1024', '--symmetric', '-o', out, plain]);
	await zip(path.join(dir, 'p1.plain.zip'), { 'acct1/Docs/d.txt': 'doc' });
	await encrypt(path.join(dir, 'p1.plain.zip'), path.join(dir, 'p1_2024.zip.gpg'));
	const digest = createHash('sha256').update(await fs.readFile(path.join(dir, 'p1_2024.zip.gpg'))).digest('hex');
	const csv = `GPG_Size,Notes,File_Link,GPG_SHA256,File_Name\r\n+100,one,${urlOf('/files/p1_2024.zip.gpg')},${digest},p1_2024.zip.gpg\r\n`;
	await zip(path.join(dir, 'bundle.zip'), { 'export/ACME-account-download-details.csv': csv });
	await encrypt(path.join(dir, 'bundle.zip'), path.join(dir, 'acme_production_2024.zip.gpg'));
	await run('gpgconf', ['--homedir', home, '--kill', 'all']).catch(() => {});
	return {
		passphrase,
		routes: {
			'/bundle/acme_production_2024.zip.gpg': path.join(dir, 'acme_production_2024.zip.gpg'),
			'/files/p1_2024.zip.gpg': path.join(dir, 'p1_2024.zip.gpg')
		}
	};
}

test('a production through the iCloud tab from a loopback server', limit, async () => {
	const root = await fs.mkdtemp(path.join(os.tmpdir(), 'vesk-e2e-prod-'));
	const made = path.join(root, 'made');
	const out = path.join(root, 'out');
	await fs.mkdir(made);
	let routes = {};
	const server = http.createServer(async (req, res) => {
		const file = routes[req.url];
		if (!file) {
			res.writeHead(404).end();
			return;
		}
		const body = await fs.readFile(file);
		res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': body.length });
		res.end(body);
	});
	await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
	const urlOf = (p) => `http://127.0.0.1:${server.address().port}${p}`;
	try {
		const production = await makeProduction(made, urlOf);
		routes = production.routes;
		await withApp({}, async (s) => {
			await acceptAgreement(s);
			await s.click(await s.cmd('POST', '/element', { using: 'xpath', value: `//button[@role='tab'][${xpathText('iCloud')}]` }));
			await setInput(s, '#icloud-url', ` ${urlOf('/bundle/acme_production_2024.zip.gpg')} `);
			await setInput(s, '#icloud-password', production.passphrase);
			await setInput(s, 'input[placeholder="/path/to/destination"]', out);
			await clickButton(s, 'Start');
			await waitForText(s, '[aria-label="Results"]', 'File Details', 120000);
			await scrollTo(s, '[aria-label="Results"]');
			await shot(s, 'production-results');
			const results = await textOf(s, '[aria-label="Results"]');
			assert.match(results, /1\s*TOTAL FILES\s*1\s*HASH VERIFIED\s*1\s*DECRYPTED/i);
			const rows = await resultRows(s);
			assert.equal(rows.length, 1);
			assert.match(rows[0], /^✓ p1_2024\.zip\.gpg\s+hash OK/);
			assert.match(await textOf(s, '[aria-label="Completed"]'), /Done! 1 files processed\./);
			assert.equal(await fs.readFile(path.join(out, 'acct1', 'Docs', 'd.txt'), 'utf8'), 'doc');
			// The results keep their kind on another tab.
			await s.execute('window.scrollTo(0, 0)');
			await s.click(await s.cmd('POST', '/element', { using: 'xpath', value: `//button[@role='tab'][${xpathText('Copy')}]` }));
			assert.match(await textOf(s, '[aria-label="Results"]'), /HASH VERIFIED/i);
		});
	} finally {
		server.close();
		await fs.rm(root, { recursive: true, force: true });
	}
});
