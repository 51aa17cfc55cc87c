// The window under a repeated cycle of a user's: copy many small files,
// stop while they pour in, delete what was copied, and again. Each stop
// and delete lands in the thick of the run's events and answers; the
// application must still be there, and answering, at the end of every
// cycle. VESK_STRESS_CYCLES and VESK_STRESS_FILES make it longer by hand.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { acceptAgreement, clickButton, holdClipboard, withApp } from './harness.mjs';

const cycles = Number(process.env.VESK_STRESS_CYCLES ?? 4);
const files = Number(process.env.VESK_STRESS_FILES ?? 3000);
const stopAt = Math.floor(files / 3);

const copiedCount = async (dir) =>
	(await fs.readdir(dir, { recursive: true }).catch(() => [])).filter((f) => f.endsWith('.txt')).length;

test(`${cycles} cycles of copy, stop in the thick of it, delete what was copied`, { timeout: 60000 + cycles * 90000 }, async () => {
	const root = await fs.mkdtemp(path.join(os.tmpdir(), 'vesk-e2e-stress-'));
	const src = path.join(root, 'evidence');
	const out = path.join(root, 'out');
	await fs.mkdir(path.join(src, 'sub'), { recursive: true });
	await fs.mkdir(out);
	for (let i = 0; i < files; i++) {
		await fs.writeFile(path.join(src, i % 2 ? 'sub' : '', `f${i}.txt`), `file ${i}\n`);
	}
	const release = await holdClipboard([src]);
	try {
		await withApp({ args: ['--paste-destination', out] }, async (s) => {
			await acceptAgreement(s);
			await s.waitFor(`return document.querySelector('[title="' + arguments[0] + '"]') !== null`, { args: [src] });
			for (let cycle = 1; cycle <= cycles; cycle++) {
				await clickButton(s, 'Start');
				// Stopped while lines and work counts still pour in, with
				// thousands of results for the completion to carry.
				for (const deadline = Date.now() + 120000; (await copiedCount(out)) < stopAt; ) {
					assert.ok(Date.now() < deadline, `cycle ${cycle}: the copy never reached ${stopAt} files`);
					await new Promise((resolve) => setTimeout(resolve, 20));
				}
				await clickButton(s, 'Stop');
				await s.waitFor(`return document.querySelector('[role=alertdialog][aria-label="Stopped"]') !== null`, {
					timeoutMs: 60000
				});
				await clickButton(s, 'Delete All Copied Files');
				const log = await s.waitFor(
					`const t = document.querySelector('[aria-label="Completed"]')?.innerText ?? ''; return t.includes('Deleted ') && t;`,
					{ timeoutMs: 60000 }
				);
				assert.match(log, /Deleted \d+ copied file\(s\)/, `cycle ${cycle}`);
				await s.waitFor(
					`return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Start')`
				);
				assert.equal(await copiedCount(out), 0, `cycle ${cycle}`);
			}
			// Still there, and answering.
			assert.equal(typeof (await s.invoke('shell:app_version')).ok, 'string');
		});
	} finally {
		release();
		await fs.rm(root, { recursive: true, force: true });
	}
});

// WebKit makes every value a page sends in a script engine of its own and
// tears it down after ten idle seconds; tearing one down that has carried
// the window's traffic crashed the application. The shell keeps that engine
// in use, so the window's next message, after a user's pause longer than
// that, still lands in the same one. The wait is WebKit's own idle time,
// which runs on the real clock.
test('the script engine the window talks through outlives an idle pause', { timeout: 60000 }, async () => {
	await withApp({}, async (s) => {
		await acceptAgreement(s);
		const before = JSON.parse((await s.invoke('shell:test_script_engines')).ok);
		assert.ok(before >= 1);
		await new Promise((resolve) => setTimeout(resolve, 13000));
		assert.equal(JSON.parse((await s.invoke('shell:test_script_engines')).ok), before);
	});
});
