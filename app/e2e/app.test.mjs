// The application as `make run` builds it, with the front end it embeds: the
// main window shows the main shell from the embedded assets and its scripts
// render the page.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';

import { launchApp } from './harness.mjs';

test('the main window renders the embedded main page', { timeout: 90000 }, async () => {
	const app = await launchApp();
	try {
		const s = app.session;
		assert.equal(await s.url(), 'vesk://localhost/');
		await s.waitFor('return document.readyState === "complete" && document.body.innerText.trim().length > 0', {
			timeoutMs: 30000
		});
		const served = await s.executeAsync(
			`const done = arguments[0];
			 Promise.all(['/index.html', '/_app/version.json?x=1#y'].map((p) =>
			   fetch(p, { cache: 'no-store' }).then((r) => r.text().then((t) => [r.headers.get('content-type'), t]))))
			   .then(done);`
		);
		await app.screenshot('main-window');
		const dir = process.env.VESK_UI_DIR;
		assert.deepEqual(served[0], ['text/html', await fs.readFile(path.join(dir, 'index.html'), 'utf8')]);
		assert.deepEqual(served[1], [
			'application/json',
			await fs.readFile(path.join(dir, '_app', 'version.json'), 'utf8')
		]);
	} finally {
		await app.close();
	}
});

// The page made slow on purpose (test builds only): its document and entry
// modules are served seconds late, long after a notice sent on a timer would
// have gone. The launch values reach the form all the same, every start.
test('the command line destination fills the form however slowly the page loads', { timeout: 180000 }, async () => {
	for (const delay of ['0', '3000']) {
		const destination = `/media/case ${delay}/out`;
		const app = await launchApp({ args: ['--destination', destination], env: { VESK_TEST_PAGE_DELAY_MS: delay } });
		try {
			const s = app.session;
			await s.waitFor(`return document.querySelector('[data-testid=eula-text]') !== null`, { timeoutMs: 30000 });
			await s.execute(
				`const box = document.querySelector('[data-testid=eula-text]');
				 box.scrollTop = box.scrollHeight;
				 box.dispatchEvent(new Event('scroll'));`
			);
			await s.waitFor(
				`const b = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Accept' && !b.disabled);
				 if (b) b.click();
				 return document.querySelector('[role=dialog]') === null;`
			);
			const value = await s.waitFor(
				`return document.querySelector('input[placeholder="/path/to/destination"]')?.value || false`,
				{ timeoutMs: 10000 }
			).catch(() => 'empty');
			if (delay !== '0') await app.screenshot('launch-destination-slow-page');
			assert.equal(value, destination, `started with a page delay of ${delay} ms`);
		} finally {
			await app.close();
		}
	}
});
