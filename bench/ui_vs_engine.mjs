// The application's run of a verified copy, in its real window, against the
// engine alone; then what the page costs: the time from copy-complete to the
// results panel drawn, the time to draw 100,000 result rows handed to the
// page directly, and the web process's peak memory. Run by ui_vs_engine.sh,
// which builds the programs and gives their paths in VESK_APP and
// VESK_COPY_BENCH.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import { holdClipboard, launchApp } from '../app/e2e/harness.mjs';

const files = Number(process.env.VESK_BENCH_FILES ?? 20000);
const rows = Number(process.env.VESK_BENCH_ROWS ?? 100000);

async function makeSmallFiles(dir, count) {
	for (let d = 0; d < Math.ceil(count / 500); d++) {
		const sub = path.join(dir, `d${d}`);
		await fs.mkdir(sub, { recursive: true });
		const writes = [];
		for (let i = d * 500; i < Math.min(count, (d + 1) * 500); i++) {
			writes.push(fs.writeFile(path.join(sub, `f${i}.txt`), `small evidence file ${i}\n`.repeat(1 + (i % 64))));
		}
		await Promise.all(writes);
	}
}

const readCache = (dir) => execFileSync('sh', ['-c', `find "${dir}" -type f -exec cat {} + > /dev/null`]);

function engineAlone(src, dest, appdata) {
	const t0 = process.hrtime.bigint();
	execFileSync(process.env.VESK_COPY_BENCH, ['sha256', dest, src], {
		env: { ...process.env, APPDATA: appdata },
		stdio: ['ignore', 'ignore', 'inherit']
	});
	return Number(process.hrtime.bigint() - t0) / 1e6;
}

// The peak resident memory (KiB) of the application's web processes: the
// WebKitWebProcess processes whose HOME is the one the harness gave it.
async function webPeakKib(home) {
	let peak = 0;
	for (const pid of await fs.readdir('/proc')) {
		if (!/^\d+$/.test(pid)) continue;
		try {
			const cmd = (await fs.readFile(`/proc/${pid}/cmdline`, 'utf8')).split('\0')[0];
			if (!cmd.includes('WebKitWebProcess')) continue;
			const env = (await fs.readFile(`/proc/${pid}/environ`, 'utf8')).split('\0');
			if (!env.includes(`HOME=${home}`)) continue;
			const hwm = /VmHWM:\s+(\d+)/.exec(await fs.readFile(`/proc/${pid}/status`, 'utf8'));
			if (hwm) peak = Math.max(peak, Number(hwm[1]));
		} catch {
			// gone meanwhile
		}
	}
	return peak;
}

async function clickStart(s) {
	await s.waitFor(`return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Start' && !b.disabled)`, {
		timeoutMs: 30000
	});
}

// In the page: stamps the click on Start, the copy-complete event and the
// first frame drawn after the results panel appeared.
const watchRun = `
	const marks = (window.__benchMarks = {});
	window.__VESK_BRIDGE__.listen('copy-complete', () => { marks.complete = performance.now(); });
	window.__VESK_BRIDGE__.listen('copy-progress-batch', () => {
		marks.lastBatch = performance.now();
		if (marks.firstBatch === undefined) marks.firstBatch = marks.lastBatch;
	});
	new MutationObserver((_, observer) => {
		if (marks.complete === undefined || !document.querySelector('[aria-label="Results"] [role=listitem]')) return;
		observer.disconnect();
		requestAnimationFrame(() => requestAnimationFrame(() => { marks.drawn = performance.now(); }));
	}).observe(document.body, { childList: true, subtree: true });
	const start = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Start');
	marks.click = performance.now();
	start.click();
	return true;`;

async function acceptAgreement(s) {
	await s.waitFor(`return document.querySelector('[data-testid=eula-text]') !== null`, { timeoutMs: 30000 });
	await s.execute(`const b = document.querySelector('[data-testid=eula-text]'); b.scrollTop = b.scrollHeight; b.dispatchEvent(new Event('scroll'));`);
	await s.waitFor(`const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === 'Accept'); if (b && !b.disabled) { b.click(); return true; }`);
}

const root = await fs.mkdtemp(path.join(os.tmpdir(), 'vesk-bench-ui-'));
const src = path.join(root, 'evidence');
const appdata = path.join(root, 'engine-appdata');
await fs.mkdir(appdata);
await makeSmallFiles(src, files);
readCache(src);

let appMs = 0;
let phases = '';
let completeToDrawnMs = 0;
let rowsDrawMs = 0;
let peakKib = 0;
const engineMs = [];
const stalled = http.createServer(() => {});
try {
	engineMs.push(engineAlone(src, path.join(root, 'engine-out-1'), appdata));
	const out = path.join(root, 'app-out');
	await fs.mkdir(out);
	const release = await holdClipboard([src]);
	try {
		const app = await launchApp({ args: ['--paste-destination', out] });
		try {
			const s = app.session;
			await acceptAgreement(s);
			await s.waitFor(`return document.querySelector('[title="' + arguments[0] + '"]') !== null`, { args: [src], timeoutMs: 30000 });
			await clickStart(s);
			await s.execute(watchRun);
			const marks = await s.waitFor(`const m = window.__benchMarks; return m.drawn !== undefined && m;`, {
				timeoutMs: 1800000
			});
			appMs = marks.complete - marks.click;
			phases = `click_to_first_batch_ms=${(marks.firstBatch - marks.click).toFixed(0)} last_batch_to_complete_ms=${(marks.complete - marks.lastBatch).toFixed(0)}`;
			completeToDrawnMs = marks.drawn - marks.complete;
			const verified = await s.execute(`return document.querySelector('[aria-label="Results"]').innerText`);
			if (!new RegExp(`${files}\\s*TOTAL FILES\\s*${files}\\s*VERIFIED`, 'i').test(verified)) {
				throw new Error(`the application's run did not verify every file:\n${verified.slice(0, 400)}`);
			}

			// 100,000 rows handed to the page directly: a run that waits on a
			// server that never answers keeps the page's listeners, and the
			// bridge delivers a completion made here.
			await new Promise((resolve) => stalled.listen(0, '127.0.0.1', resolve));
			await s.execute(
				`const add = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Add URL'); add.click(); return true;`
			);
			await s.execute(
				`const inputs = document.querySelectorAll('input[type=url]');
				 const input = inputs[inputs.length - 1];
				 input.value = arguments[0];
				 input.dispatchEvent(new Event('input', { bubbles: true }));
				 return true;`,
				`http://127.0.0.1:${stalled.address().port}/never.bin`
			);
			await clickStart(s);
			await s.execute(`[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Start').click(); return true;`);
			await s.waitFor(`return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Stop')`);
			rowsDrawMs = await s.executeAsync(
				`const done = arguments[arguments.length - 1];
				 const n = arguments[0];
				 const row = (i) => ({ source_path: '/evidence/d' + (i % 200) + '/file' + i + '.dat', dest_path: '/out/file' + i + '.dat',
				   file_size: i, src_hash: 'N/A', dest_hash: 'N/A', verified: true, skipped: false, skip_reason: null, error: null,
				   copy_time_ms: 1, metadata_error: null, apple_hash: null, src_matches_apple: null, dest_matches_apple: null,
				   full_chain_verified: null, apple_hash_missing: false, moved: false, move_error: null, unverified: false });
				 const results = Array.from({ length: n }, (_, i) => row(i));
				 for (const r of results) { r.src_hash = r.dest_hash = (r.file_size * 2654435761 % 4294967296).toString(16).padStart(8, '0').repeat(8); }
				 const text = JSON.stringify({ success: true, stopped: false, status: 'completed', error: null, job_id: null, results: {
				   results, dir_errors: [], total_files: n, verified_count: n, failed_count: 0, unverified_count: 0, skipped_count: 0,
				   meta_warning_count: 0, not_attempted_count: 0, report_error: null, moved_count: 0, move_error_count: 0,
				   icloud_chain_verified_count: 0, icloud_transit_failures: 0, icloud_copy_failures: 0, icloud_missing_from_csv: 0,
				   icloud_missing_from_disk: 0 } });
				 const t0 = performance.now();
				 window.__VESK_BRIDGE__.deliver('copy-complete', text);
				 requestAnimationFrame(() => requestAnimationFrame(() => {
				   const drawn = document.querySelectorAll('[aria-label="Results"] [role=listitem]').length;
				   const total = document.querySelector('[aria-label="Results"]').innerText.includes(String(n));
				   done(drawn > 0 && total ? performance.now() - t0 : -1);
				 }));`,
				rows
			);
			if (!(rowsDrawMs > 0)) throw new Error('the page did not draw the handed rows');
			peakKib = await webPeakKib(app.folders.HOME);
		} finally {
			await app.close();
		}
	} finally {
		release();
	}
	engineMs.push(engineAlone(src, path.join(root, 'engine-out-2'), appdata));
} finally {
	stalled.close();
	await fs.rm(root, { recursive: true, force: true });
}

const engine = Math.min(...engineMs);
console.log(`files=${files} app_ms=${appMs.toFixed(0)} engine_ms=${engine.toFixed(0)} ratio=${(appMs / engine).toFixed(3)} (goal <= 1.10)`);
console.log(phases);
console.log(`complete_to_results_drawn_ms=${completeToDrawnMs.toFixed(0)} (goal <= 1000)`);
console.log(`rows=${rows} draw_ms=${rowsDrawMs.toFixed(0)} (goal <= 2000)`);
console.log(`web_process_peak_rss_kib=${peakKib}`);
