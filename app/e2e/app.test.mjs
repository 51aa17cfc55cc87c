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
