// The desktop shell in its real window: embedded assets, IPC, events,
// windows, the refusal of foreign pages, the launch notice and start-up
// failure.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { test } from 'node:test';

import { appPath, holdClipboard, holdClipboardText, makeUserFolders, switchToRoute, withApp } from './harness.mjs';

const bridge = 'window.__VESK_BRIDGE__';
// A hung window fails its test instead of the whole run.
const limit = { timeout: 90000 };

test('the main window shows the main shell from the embedded assets at its configured size', limit, async () => {
	await withApp({}, async (s) => {
		assert.equal(await s.url(), 'vesk://localhost/');
		await s.waitFor('return document.readyState === "complete"');
		const served = await s.executeAsync(
			`const done = arguments[0];
			 fetch('/index.html').then((r) => r.text().then((t) => done([r.headers.get('content-type'), t])));`
		);
		if (process.env.VESK_UI_DIR) {
			const onDisk = await fs.readFile(path.join(process.env.VESK_UI_DIR, 'index.html'), 'utf8');
			assert.equal(served[1], onDisk);
		}
		assert.equal(served[0], 'text/html');
		assert.deepEqual(await s.execute('return [innerWidth, innerHeight]'), [400, 500]);
		assert.equal((await s.windowHandles()).length, 1);
	});
});

test('invoke answers values, and errors as their plain text', limit, async () => {
	await withApp({}, async (s) => {
		const info = await s.invoke('app_info');
		assert.equal(info.ok.version, '26.1.0');
		assert.deepEqual(await s.invoke('shell:app_version'), { ok: '26.1.0' });
		assert.deepEqual(await s.invoke('App_info'), { error: 'Command App_info not found' });
		assert.deepEqual(await s.invoke('shell:window_set_title', { title: 'x' }), {
			error: 'Command shell:window_set_title not allowed by ACL'
		});
		const missing = await s.invoke('discard_copy_job', {});
		assert.match(missing.error, /jobId/);
		assert.match(missing.error, /discard_copy_job/);
		// The rejection value is the text itself, not an Error object.
		const rejected = await s.executeAsync(
			`const done = arguments[0];
			 ${bridge}.invoke('nope').catch((e) => done([typeof e, e]));`
		);
		assert.deepEqual(rejected, ['string', 'Command nope not found']);
	});
});

test('the settings window opens once, with its route, and takes the focus on the second call', limit, async () => {
	await withApp({}, async (s, app) => {
		const main = await s.windowHandle();
		assert.deepEqual(await s.invoke('open_settings_window'), { ok: null });
		const settings = await switchToRoute(s, '/settings');
		await s.waitFor('return document.getElementById("route")?.textContent === "/settings" || document.readyState === "complete"');
		assert.deepEqual(await s.execute('return [innerWidth, innerHeight]'), [600, 640]);
		await app.screenshot('settings-window');

		await s.switchToWindow(main);
		await s.waitFor(`return ${bridge} !== undefined`);
		assert.deepEqual(await s.invoke('open_settings_window'), { ok: null });
		assert.equal((await s.windowHandles()).length, 2);
		await s.switchToWindow(settings);
		await s.waitFor('return document.hasFocus()');

		// Closed by its page, it is built anew on the next request.
		// The window may go before the driver has the script's answer.
		await s.execute(`${bridge}.close(); return true;`).catch(() => {});
		await s.switchToWindow(main);
		const deadline = Date.now() + 10000;
		while ((await s.windowHandles()).length !== 1) {
			if (Date.now() > deadline) throw new Error('the settings window did not close');
			await new Promise((resolve) => setTimeout(resolve, 50));
		}
		assert.deepEqual(await s.invoke('open_settings_window'), { ok: null });
		await switchToRoute(s, '/settings');
	});
});

test('an event reaches every window, the sender included, in the order it was emitted', limit, async () => {
	await withApp({}, async (s) => {
		const main = await s.windowHandle();
		assert.deepEqual(await s.invoke('open_settings_window'), { ok: null });
		const settings = await switchToRoute(s, '/settings');
		const register = `const done = arguments[0]; window.__got = [];
			 ${bridge}.listen('test-order', (e) => window.__got.push(e.payload.n)).then(() => done(true));`;
		await s.executeAsync(register);
		await s.switchToWindow(main);
		await s.executeAsync(register);
		const count = 40;
		await s.executeAsync(
			`const done = arguments[1];
			 const sent = [];
			 for (let n = 0; n < arguments[0]; n++) sent.push(${bridge}.emit('test-order', { n }));
			 Promise.all(sent).then(() => done(true));`,
			count
		);
		const expected = Array.from({ length: count }, (_, n) => n);
		for (const handle of [main, settings]) {
			await s.switchToWindow(handle);
			await s.waitFor('return window.__got.length >= arguments[0]', { args: [count] });
			assert.deepEqual(await s.execute('return window.__got'), expected);
		}
	});
});

test('an event of several megabytes arrives whole, its characters intact, in its place among the others', limit, async () => {
	await withApp({}, async (s) => {
		// Characters of two, three and four bytes, so that the shell's parts
		// meet every kind of boundary; 19 bytes a repeat, about 3.8 MB.
		const result = await s.executeAsync(
			`const done = arguments[0];
			 const text = '\u00e9\u2713\ud834\udd1e evidence/'.repeat(200000);
			 const got = [];
			 const check = () => { if (got.length === 3) done(got); };
			 Promise.all([
			   ${bridge}.listen('test-before', () => { got.push('before'); check(); }),
			   ${bridge}.listen('test-large', (e) => { got.push(e.payload.text === text && e.payload.n === 7 ? 'large' : 'large damaged'); check(); }),
			   ${bridge}.listen('test-after', () => { got.push('after'); check(); })
			 ]).then(() => {
			   ${bridge}.emit('test-before', {});
			   ${bridge}.emit('test-large', { n: 7, text });
			   ${bridge}.emit('test-after', {});
			 });`
		);
		assert.deepEqual(result, ['before', 'large', 'after']);
	});
});

test('a list handed over in parts joins its event in order; an event short of a part is dropped', limit, async () => {
	await withApp({}, async (s) => {
		const got = await s.executeAsync(
			`const done = arguments[0];
			 const b = ${bridge};
			 const got = [];
			 b.listen('test-spliced', (e) => got.push(e.payload)).then(() => {
			   b.deliverItems('test-spliced', '1,2');
			   b.deliverItems('test-spliced', '{"x":"3"}');
			   b.deliverSpliced('test-spliced', '{"a":{"rows":[],"n":3}}', '["a","rows"]', 2);
			   // One part of the two it claims.
			   b.deliverItems('test-spliced', '4');
			   b.deliverSpliced('test-spliced', '{"a":{"rows":[]}}', '["a","rows"]', 2);
			   // A part of another event starts again.
			   b.deliverItems('test-spliced', '5');
			   b.deliverItems('test-other', '6');
			   b.deliverItems('test-spliced', '7');
			   b.deliverSpliced('test-spliced', '{"rows":[]}', '["rows"]', 1);
			   done(got);
			 });`
		);
		assert.deepEqual(got, [{ a: { rows: [1, 2, { x: '3' }], n: 3 } }, { rows: [7] }]);
	});
});

test('the page resizes its window within the content area', limit, async () => {
	await withApp({}, async (s) => {
		await s.executeAsync(`const done = arguments[0]; ${bridge}.setSize(520, 610).then(() => done(true));`);
		await s.waitFor('return innerWidth === 520 && innerHeight === 610');
	});
});

// A page on a loopback origin of its own, for the refusal tests.
async function foreignServer() {
	const server = http.createServer((req, res) => {
		res.writeHead(200, { 'content-type': 'text/html' });
		res.end('<!doctype html><title>foreign</title><p>foreign page</p>');
	});
	await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
	return { server, origin: `http://127.0.0.1:${server.address().port}` };
}

test('navigations and new windows off our origin are refused', limit, async () => {
	const { server, origin } = await foreignServer();
	try {
		await withApp({}, async (s) => {
			await s.waitFor('return document.readyState === "complete"');
			await s.execute('window.__marker = 1; return 1');
			// What a file dropped on the window does: a load from outside the page.
			// The refused load never ends; the driver gives up waiting for it.
			await s.cmd('POST', '/timeouts', { pageLoad: 2000 });
			await s.navigate('file:///etc/hostname').catch(() => {});
			await s.execute('location.href = arguments[0]; return 1', `${origin}/page`);
			await s.execute('window.open(arguments[0]); window.open("vesk://localhost/"); return 1', `${origin}/w`);
			// A refused load leaves the document in place; a round trip through the
			// shell shows that each request has had its chance to go.
			await s.invoke('shell:app_version');
			assert.equal(await s.url(), 'vesk://localhost/');
			assert.equal(await s.execute('return window.__marker'), 1);
			assert.equal((await s.windowHandles()).length, 1);
		});
	} finally {
		server.close();
	}
});

test('a page of another origin is refused every command', limit, async () => {
	const { server, origin } = await foreignServer();
	try {
		await withApp({ env: { VESK_TEST_FOREIGN_ORIGIN: origin } }, async (s) => {
			await s.execute(`location.href = arguments[0]; return 1`, `${origin}/page`);
			await s.waitFor('return location.origin === arguments[0] && document.readyState === "complete"', {
				args: [origin]
			});
			for (const command of ['app_info', 'delete_job_output', 'shell:event_emit', 'shell:window_close']) {
				const answer = await s.executeAsync(
					`const done = arguments[1];
					 window.webkit.messageHandlers.vesk
					   .postMessage(JSON.stringify({ cmd: arguments[0], args: { jobId: 'x', event: 'e' } }))
					   .then((text) => done(JSON.parse(text)), (e) => done({ rejected: String(e) }));`,
					command
				);
				assert.deepEqual(answer, { error: `Command ${command} not allowed by ACL` });
			}
			assert.equal((await s.windowHandles()).length, 1);
		});
	} finally {
		server.close();
	}
});

test('app-launched carries the command line, also to a listener registered late', limit, async () => {
	const args = ['--destination', '', '--paste-destination', '/media/case 7'];
	await withApp({ args }, async (s) => {
		// Well past the notice's 500 ms: the page has not listened yet.
		await s.waitFor('return performance.now() > 2000', { timeoutMs: 20000 });
		const payload = await s.executeAsync(
			`const done = arguments[0]; ${bridge}.listen('app-launched', (e) => done(e.payload));`
		);
		assert.deepEqual(payload, { destination: '', paste_destination: '/media/case 7' });
		// Handed over once only.
		const second = await s.executeAsync(
			`const done = arguments[0]; let got = null;
			 ${bridge}.listen('app-launched', (e) => (got = e.payload))
			   .then(() => ${bridge}.invoke('shell:app_version'))
			   .then(() => setTimeout(() => done(got), 0));`
		);
		assert.equal(second, null);
	});
});

test('a size the page asks for is clamped to the work area of the monitor', limit, async () => {
	await withApp({}, async (s) => {
		await s.waitFor('return document.readyState === "complete"');
		// The virtual display is 1280 x 1024 and has no panels.
		assert.deepEqual(await s.invoke('shell:window_set_size', { width: 400, height: 3000 }), { ok: null });
		await s.waitFor('return innerHeight > 500');
		const [width, height, outer, screenHeight] = await s.execute('return [innerWidth, innerHeight, outerHeight, screen.height]');
		assert.equal(width, 400);
		assert.equal(screenHeight, 1024);
		assert.ok(outer <= 1024 && height < 1024, `the window is ${outer} high, its page ${height}`);
	});
});

test('without a display the application ends with status 101 and says why', limit, async () => {
	const folders = await makeUserFolders();
	const { root, ...userEnv } = folders;
	const env = { ...process.env, ...userEnv };
	delete env.DISPLAY;
	delete env.WAYLAND_DISPLAY;
	const child = spawn(appPath(), [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
	let stderr = '';
	child.stderr.on('data', (d) => (stderr += d));
	const status = await new Promise((resolve) => child.on('exit', (code) => resolve(code)));
	await fs.rm(root, { recursive: true, force: true });
	assert.equal(status, 101);
	assert.match(stderr, /display/);
});

test('the clipboard file list reaches the core as paths', limit, async () => {
	await withApp({}, async (s, app) => {
		await s.waitFor('return document.readyState === "complete"');
		const file = path.join(app.folders.HOME, 'evidence été 1.txt');
		await fs.writeFile(file, 'x');
		for (const [hold, expected] of [
			[() => holdClipboard([file]), [file]],
			// A path as plain text is no file list.
			[() => holdClipboardText(file), []]
		]) {
			const release = await hold();
			try {
				assert.deepEqual(await s.invoke('read_clipboard_paths'), { ok: { paths: expected, refused: [] } });
			} finally {
				release();
			}
		}

		// Names with a line feed or a trailing space, each beside the file a
		// cut or trimmed name would paste instead.
		const home = app.folders.HOME;
		const named = [path.join(home, 'new\nline.txt'), path.join(home, 'trail '), path.join(home, 'dirnl\n', 'etc')];
		await fs.mkdir(path.join(home, 'dirnl\n'));
		for (const name of [...named, path.join(home, 'new'), path.join(home, 'line.txt'), path.join(home, 'trail')]) {
			await fs.writeFile(name, 'x');
		}
		// As a file manager holds them: one URI a line.
		const release = await holdClipboard(named);
		try {
			assert.deepEqual(await s.invoke('read_clipboard_paths'), { ok: { paths: named, refused: [] } });
		} finally {
			release();
		}
	});
});

test('a request nested thousands of levels deep is refused and the application lives on', limit, async () => {
	await withApp({}, async (s) => {
		const answer = await s.executeAsync(
			`const done = arguments[0];
			 let deep = [];
			 for (let i = 0; i < 5000; i++) deep = [deep];
			 ${bridge}.invoke('load_settings', { deep }).then(() => done('answered'), (e) => done(e));`
		);
		assert.equal(answer, 'invalid IPC request: its arguments nest more than 64 levels deep');
		assert.equal((await s.invoke('app_info')).ok.version, '26.1.0');
	});
});
