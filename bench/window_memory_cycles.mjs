// Whether the application's memory stays bounded over a long day of runs in
// its real window: CYCLES cycles, in one launch, of a verified copy of FILES
// small files started with a click on Start, stopped with a click on Stop
// once STOP_AFTER files are in the destination, its copied files deleted with
// "Delete All Copied Files", and the window left idle. After each cycle,
// once the deletion is logged, Start is back and the application's process
// has gone quiet (no CPU time spent between two readings), prints the
// resident set of the application's own process (the shell and WebKit's UI
// process, `vesk`) and of its web processes; then ratio=<vesk's RSS after
// the last cycle / after cycle 3> (goal <= 1.10), and the same for the web
// processes as web_ratio=. Run by window_memory_cycles.sh, which builds the
// application and gives its path in VESK_APP.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';

import { acceptAgreement, clickButton, holdClipboard, launchApp } from '../app/e2e/harness.mjs';

const cycles = Number(process.env.CYCLES ?? 12);
const files = Number(process.env.FILES ?? 20000);
// A quarter in: the click on Stop takes a while to reach the engine on a
// busy machine, which copies small files by the thousand a second.
const stopAfter = Number(process.env.STOP_AFTER ?? Math.floor(files / 4));
if (!(cycles >= 3)) throw new Error('CYCLES must be at least 3');

// The executable the application's process runs: VESK_APP, unless that is a
// wrapper (a profiler's launcher) that runs VESK_APP_BINARY.
const appBinary = process.env.VESK_APP_BINARY ?? process.env.VESK_APP;
const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());

// Files of 0-1 KiB, 100 a folder, of distinct content.
async function makeSmallFiles(dir, count) {
	for (let d = 0; d < Math.ceil(count / 100); d++) {
		const sub = path.join(dir, `d${d}`);
		await fs.mkdir(sub, { recursive: true });
		const writes = [];
		for (let i = d * 100; i < Math.min(count, (d + 1) * 100); i++) {
			writes.push(fs.writeFile(path.join(sub, `f${i}.txt`), `small evidence file ${i}\n`.repeat(i % 44)));
		}
		await Promise.all(writes);
	}
}

// The processes of the application launched with HOME `home`: its own
// ('app') and its web processes ('web').
async function appProcesses(home) {
	const found = { app: [], web: [] };
	for (const pid of await fs.readdir('/proc')) {
		if (!/^\d+$/.test(pid)) continue;
		try {
			const cmd = (await fs.readFile(`/proc/${pid}/cmdline`, 'utf8')).split('\0')[0];
			const kind = cmd.includes('WebKitWebProcess') ? 'web' : cmd === appBinary ? 'app' : null;
			if (!kind) continue;
			const env = (await fs.readFile(`/proc/${pid}/environ`, 'utf8')).split('\0');
			if (env.includes(`HOME=${home}`)) found[kind].push(Number(pid));
		} catch {
			// gone meanwhile
		}
	}
	return found;
}

// VmRSS, RssAnon and VmHWM (KiB) of a process.
async function memory(pid) {
	const status = await fs.readFile(`/proc/${pid}/status`, 'utf8');
	const field = (name) => Number(new RegExp(`${name}:\\s+(\\d+)`).exec(status)?.[1] ?? NaN);
	return { rss: field('VmRSS'), anon: field('RssAnon'), hwm: field('VmHWM'), threads: field('Threads') };
}

async function cpuTicks(pids) {
	let ticks = 0;
	for (const pid of pids) {
		const text = await fs.readFile(`/proc/${pid}/stat`, 'utf8');
		const f = text.slice(text.lastIndexOf(')') + 2).split(' ');
		ticks += Number(f[11]) + Number(f[12]);
	}
	return ticks;
}

// Waits until the processes spend no CPU time between two readings a
// quarter second apart: the run, the deletion and the page's drawing have
// all ended. Answers how long that took.
async function quiet(pids, timeoutMs = 30000) {
	const began = Date.now();
	let last = await cpuTicks(pids);
	for (;;) {
		await new Promise((resolve) => setTimeout(resolve, 250));
		const now = await cpuTicks(pids);
		if (now === last) return Date.now() - began;
		if (Date.now() - began > timeoutMs) throw new Error(`the processes never went quiet (${now - last} ticks in the last reading)`);
		last = now;
	}
}

// In the page: counts the files the run's progress events report done.
const watchRun = `
	const marks = (window.__benchMemory ??= {});
	if (!marks.listening) {
		marks.listening = true;
		window.__VESK_BRIDGE__.listen('copy-progress-batch', (e) => {
			marks.done = Math.max(marks.done ?? 0, ...e.payload.map((x) => x.done ?? 0));
		});
		window.__VESK_BRIDGE__.listen('copy-complete', (e) => {
			marks.finished = !e.payload.stopped;
		});
	}
	marks.done = 0;
	marks.finished = false;
	return true;`;

const copiedCount = async (dir) =>
	(await fs.readdir(dir, { recursive: true }).catch(() => [])).filter((f) => f.endsWith('.txt')).length;

const mib = (kib) => (kib / 1024).toFixed(1);

const root = await fs.mkdtemp(path.join(process.env.BENCH_DIR ?? os.tmpdir(), 'vesk-window-memory-'));
const src = path.join(root, 'evidence');
const out = path.join(root, 'out');
await fs.mkdir(out);
await makeSmallFiles(src, files);
execFileSync('sync');
const release = await holdClipboard([src]);
const app = await launchApp({ args: ['--paste-destination', out] });
try {
	const s = app.session;
	await acceptAgreement(s);
	await s.waitFor(`return document.querySelector('[title="' + arguments[0] + '"]') !== null`, { args: [src], timeoutMs: 60000 });
	const {
		app: [pid],
		web
	} = await appProcesses(app.folders.HOME);
	if (!pid) throw new Error(`no process of ${appBinary} found`);
	await quiet([pid, ...web]);
	const start = await memory(pid);
	console.log(`files=${files} stop_after=${stopAfter} cycles=${cycles} vesk_pid=${pid} web_pids=${web.join(',')}`);
	console.log(`start vesk_rss_kib=${start.rss} vesk_anon_kib=${start.anon} web_rss_kib=${(await Promise.all(web.map(memory))).map((m) => m.rss).join('+')}`);
	const after = [];
	for (let cycle = 1; cycle <= cycles; cycle++) {
		const began = Date.now();
		await s.execute(watchRun);
		await clickButton(s, 'Start');
		// Found and scrolled into view before the count is reached, so that
		// the click itself is all that stands between the count and the stop.
		const stop = await s.waitFor(
			`const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === 'Stop');
			 if (b) b.scrollIntoView({ block: 'center' });
			 return b;`,
			{ timeoutMs: 60000 }
		);
		// Counted in the destination, where the engine is: the page hears of
		// the files later, on a busy machine too late for a stop.
		for (const deadline = Date.now() + 300000; (await copiedCount(out)) < stopAfter; ) {
			if (Date.now() > deadline) throw new Error(`cycle ${cycle}: the copy never reached ${stopAfter} files`);
			await new Promise((resolve) => setTimeout(resolve, 20));
		}
		await s.click(stop);
		const stopped = await s.waitFor(
			`if (document.querySelector('[role=alertdialog][aria-label="Stopped"]')) return 'stopped';
			 return window.__benchMemory.finished && 'finished';`,
			{ timeoutMs: 120000 }
		);
		// A machine too busy to carry the click before the last file leaves
		// nothing to stop, and no copied files to delete that way.
		if (stopped !== 'stopped') throw new Error(`cycle ${cycle}: the run finished before the stop; lower STOP_AFTER`);
		const done = await s.execute(`return window.__benchMemory.done`);
		await clickButton(s, 'Delete All Copied Files');
		const log = await s.waitFor(
			`const t = document.querySelector('[aria-label="Completed"]')?.innerText ?? ''; return t.includes('Deleted ') && t;`,
			{ timeoutMs: 120000 }
		);
		const deleted = /Deleted (\d+) copied file/.exec(log)?.[1] ?? '?';
		await s.waitFor(`return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Start' && !b.disabled)`, {
			timeoutMs: 60000
		});
		// The web processes of now: WebKit may have started or ended some.
		const { web: webNow } = await appProcesses(app.folders.HOME);
		const settledMs = await quiet([pid, ...webNow]);
		const m = await memory(pid);
		const w = await Promise.all(webNow.map(memory));
		const webRss = w.reduce((sum, x) => sum + x.rss, 0);
		after.push({ rss: m.rss, web: webRss });
		console.log(
			`cycle=${cycle} done=${done} deleted=${deleted} seconds=${((Date.now() - began) / 1000).toFixed(1)} quiet_ms=${settledMs} ` +
				`vesk_rss_kib=${m.rss} vesk_anon_kib=${m.anon} vesk_hwm_kib=${m.hwm} vesk_threads=${m.threads} ` +
				`web_rss_kib=${webRss} (${w.map((x) => x.rss).join('+')}) web_anon_kib=${w.reduce((sum, x) => sum + x.anon, 0)}`
		);
	}
	const third = after[2];
	const last = after[after.length - 1];
	const perCycle = (key) => mib((last[key] - third[key]) / (cycles - 3 || 1));
	console.log(
		`ratio=${(last.rss / third.rss).toFixed(3)} vesk_rss_mib_cycle3=${mib(third.rss)} vesk_rss_mib_last=${mib(last.rss)} ` +
			`growth_mib_per_cycle=${perCycle('rss')} (goal: ratio <= 1.10)`
	);
	// One cycle's reading swings by a tenth with where the page and the
	// allocator happen to stand; three together show the trend.
	if (cycles >= 6) {
		const mean = (xs, key) => xs.reduce((sum, x) => sum + x[key], 0) / xs.length;
		const early = after.slice(1, 4);
		const late = after.slice(-3);
		console.log(
			`ratio_mean3=${(mean(late, 'rss') / mean(early, 'rss')).toFixed(3)} (vesk: the last three cycles / cycles 2-4) ` +
				`web_ratio_mean3=${(mean(late, 'web') / mean(early, 'web')).toFixed(3)}`
		);
	}
	console.log(
		`web_ratio=${(last.web / third.web).toFixed(3)} web_rss_mib_cycle3=${mib(third.web)} web_rss_mib_last=${mib(last.web)} ` +
			`web_growth_mib_per_cycle=${perCycle('web')}`
	);
} finally {
	await app.close();
	release();
	await fs.rm(root, { recursive: true, force: true });
}
