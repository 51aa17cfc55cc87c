// Starts the application under WebKitWebDriver for one end-to-end test, with
// folders of its own for HOME, the XDG folders and APPDATA, and stops it.
//
//   const app = await launchApp({ args: ['--destination', '/x'] });
//   try { const s = app.session; ... } finally { await app.close(); }
//
// or, the same: await withApp({ args: [...] }, async (s, app) => { ... });
//
// The runner (CTest) gives the application's path in VESK_APP and sets the
// WebKit variables a virtual display needs; nothing here sets them.
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { request, Session } from './webdriver.mjs';

const e2eDir = path.dirname(fileURLToPath(import.meta.url));

export function appPath() {
	const app = process.env.VESK_APP;
	if (!app) throw new Error('VESK_APP must name the application built with VESK_AUTOMATION');
	return app;
}

export async function freePort() {
	return new Promise((resolve, reject) => {
		const server = net.createServer();
		server.on('error', reject);
		server.listen(0, '127.0.0.1', () => {
			const { port } = server.address();
			server.close(() => resolve(port));
		});
	});
}

// Fresh user folders under one temporary root.
export async function makeUserFolders() {
	const root = await fs.mkdtemp(path.join(os.tmpdir(), 'vesk-e2e-'));
	const folders = {
		root,
		HOME: path.join(root, 'home'),
		XDG_CONFIG_HOME: path.join(root, 'config'),
		XDG_DATA_HOME: path.join(root, 'data'),
		XDG_CACHE_HOME: path.join(root, 'cache'),
		XDG_STATE_HOME: path.join(root, 'state'),
		XDG_RUNTIME_DIR: path.join(root, 'runtime'),
		APPDATA: path.join(root, 'appdata')
	};
	for (const [key, dir] of Object.entries(folders)) {
		if (key !== 'root') await fs.mkdir(dir, { recursive: true, mode: 0o700 });
	}
	return folders;
}

async function waitForDriver(base, child) {
	const deadline = Date.now() + 20000;
	let exited = false;
	child.once('exit', () => (exited = true));
	for (;;) {
		if (exited) throw new Error('WebKitWebDriver exited before it was ready');
		try {
			const status = await request(base, 'GET', '/status');
			if (status.ready) return;
		} catch {
			// not listening yet
		}
		if (Date.now() > deadline) throw new Error('WebKitWebDriver did not become ready');
		await new Promise((resolve) => setTimeout(resolve, 50));
	}
}

// Starts WebKitWebDriver and, through it, the application with `args` after
// "--automation". `env` adds to the environment of both. Returns { session,
// folders, close, screenshot }.
export async function launchApp({ args = [], env = {} } = {}) {
	const folders = await makeUserFolders();
	const port = await freePort();
	const base = `http://127.0.0.1:${port}`;
	const { root, ...userEnv } = folders;
	// A process group of its own: the application and its web processes are
	// the driver's children, and a survivor holding the runner's output would
	// keep the test from ending. close() ends the whole group.
	const driver = spawn('WebKitWebDriver', [`--port=${port}`], {
		env: { ...process.env, ...userEnv, ...env },
		stdio: ['ignore', 'inherit', 'inherit'],
		detached: true
	});
	const endGroup = () => {
		try {
			process.kill(-driver.pid, 'SIGKILL');
		} catch {
			// the group is gone already
		}
	};
	let session;
	try {
		await waitForDriver(base, driver);
		const created = await request(base, 'POST', '/session', {
			capabilities: {
				alwaysMatch: {
					'webkitgtk:browserOptions': { binary: appPath(), args: ['--automation', ...args] }
				}
			}
		});
		session = new Session(base, created.sessionId);
	} catch (e) {
		endGroup();
		throw e;
	}
	const close = async () => {
		// WebKitWebDriver 2.54 (Debian 13) may never answer the deletion
		// while it closes the windows; the group is ended below either way.
		try {
			await Promise.race([session.delete(), new Promise((resolve) => setTimeout(resolve, 5000))]);
		} catch {
			// the application may have ended already
		}
		const exited =
			driver.exitCode === null && driver.signalCode === null
				? new Promise((resolve) => driver.once('exit', resolve))
				: Promise.resolve();
		endGroup();
		await exited;
		// The web processes may still be writing their storage as they go.
		await fs.rm(root, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
	};
	// Saves a PNG of the current window (menu bar included) as <name>.png in
	// VESK_E2E_ARTIFACTS; does nothing when the runner names no folder.
	const screenshot = async (name) => {
		const dir = process.env.VESK_E2E_ARTIFACTS;
		if (!dir) return;
		// Two animation frames: the page's last change has been painted.
		await session.executeAsync(
			`const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));`
		);
		const answer = await session.invoke('shell:test_screenshot');
		if (answer.error) throw new Error(`screenshot: ${answer.error}`);
		await fs.mkdir(dir, { recursive: true });
		await fs.writeFile(path.join(dir, `${name}.png`), Buffer.from(answer.ok, 'base64'));
	};
	return { session, folders, close, screenshot };
}

// Runs `body(session, app)` on a launched application and closes it
// whatever the body does.
export async function withApp(options, body) {
	const app = await launchApp(options);
	try {
		await body(app.session, app);
	} finally {
		await app.close();
	}
}

// Switches to the window whose page is at `pathname`, waiting for it.
export async function switchToRoute(session, pathname) {
	const deadline = Date.now() + 10000;
	for (;;) {
		for (const handle of await session.windowHandles()) {
			await session.switchToWindow(handle);
			// A window still loading its first document may not answer yet.
			const here = await session.execute('return location.pathname').catch(() => null);
			if (here === pathname) return handle;
		}
		if (Date.now() > deadline) throw new Error(`no window shows ${pathname}`);
		await new Promise((resolve) => setTimeout(resolve, 50));
	}
}

// Owns the clipboard with `paths` as a file list until the returned
// function is called.
export function holdClipboard(paths) {
	return runClipboardHolder(paths);
}

// Owns the clipboard with `text` as plain text only until the returned
// function is called.
export function holdClipboardText(text) {
	return runClipboardHolder(['--text', text]);
}

async function runClipboardHolder(args) {
	const child = spawn('/usr/bin/python3', [path.join(e2eDir, 'clipboard_holder.py'), ...args], {
		stdio: ['ignore', 'pipe', 'inherit']
	});
	await new Promise((resolve, reject) => {
		child.once('exit', (code) => reject(new Error(`clipboard holder ended with ${code}`)));
		child.stdout.once('data', resolve);
	});
	return () => {
		child.removeAllListeners('exit');
		child.kill();
	};
}

// Puts the X pointer at (x, y) on the screen; answers where it was.
function pointerTo(x, y) {
	return new Promise((resolve, reject) => {
		const child = spawn('/usr/bin/python3', [path.join(e2eDir, 'pointer_to.py'), String(x), String(y)], {
			stdio: ['ignore', 'pipe', 'inherit']
		});
		let out = '';
		child.stdout.on('data', (data) => (out += data));
		child.once('error', reject);
		child.once('exit', (code) => {
			if (code !== 0) return reject(new Error(`pointer_to.py ended with ${code}`));
			const [wasX, wasY] = out.trim().split(' ').map(Number);
			resolve({ x: wasX, y: wasY });
		});
	});
}

// Gives the session's current window the keyboard, as a click on its title
// bar would: with no window manager, the X server hands the keyboard to the
// window under the pointer until an application takes it for a window of
// its own, so the pointer is put on the far end of the menu bar, clear of
// the page. Only then does the page show the keyboard's focus ring. Answers
// a function that puts the pointer back, so that windows opened later in
// the same display do not get the keyboard from it.
export async function focusWindow(session) {
	const { x, y, width } = await session.cmd('GET', '/window/rect');
	const was = await pointerTo(x + width - 5, y + 5);
	await session.waitFor('return document.hasFocus()');
	return () => pointerTo(was.x, was.y);
}

const xpathText = (text) => `normalize-space()=${JSON.stringify(text)}`;

// Clicks the button that reads `text`, once it is there, scrolled clear of
// the sticky header and the fixed footer first.
export async function clickButton(s, text) {
	const button = await s.waitFor(
		`return document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;`,
		{ args: [`//button[${xpathText(text)}]`], timeoutMs: 60000 }
	);
	await s.execute(`arguments[0].scrollIntoView({ block: 'center' })`, button);
	await s.click(button);
}

// Reads the end-user agreement to its end and accepts it.
export async function acceptAgreement(s) {
	await s.waitFor(`return document.querySelector('[data-testid=eula-text]') !== null`);
	await s.execute(
		`const box = document.querySelector('[data-testid=eula-text]');
		 box.scrollTop = box.scrollHeight;
		 box.dispatchEvent(new Event('scroll'));`
	);
	await s.waitFor(
		`return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Accept' && !b.disabled)`
	);
	await clickButton(s, 'Accept');
	await s.waitFor(`return document.querySelector('[role=dialog]') === null`);
}
