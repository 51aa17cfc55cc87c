// The application's run of a verified copy, in its real window, against the
// engine alone (the median of VESK_BENCH_RUNS runs of each, with the web
// process's CPU time per 10,000 files, and each way's time before its first
// file, copying and after its last file); then what the page costs: the time
// from copy-complete to the results panel drawn, the time to draw 100,000
// result rows handed to the page directly, and the web process's peak
// memory; then how soon the window answers, on the idle machine and again
// with it held busy by as many busy-looping processes as it has processors:
// from process start to the page drawn (and its three legs: to WebKit's web
// process started, to the page's navigation begun, to the page drawn), from
// a click on Pause or Resume to the button's new state drawn, and from a
// click on Stop to the engine's run control holding the stop, with the
// files finished after the click (split into those in flight at the click
// and those begun on each leg of the click's way to the engine) and those
// started after the stop or pause reached the engine (read from the
// destination files' birth and change times). Every figure is printed on a
// line of its own with the range of the one-minute load average over its
// measurements. Run by ui_vs_engine.sh, which builds the programs and gives
// their paths in VESK_APP and VESK_COPY_BENCH.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import { holdClipboard, launchApp } from '../app/e2e/harness.mjs';

const files = Number(process.env.VESK_BENCH_FILES ?? 20000);
const rows = Number(process.env.VESK_BENCH_ROWS ?? 100000);
const runs = Number(process.env.VESK_BENCH_RUNS ?? 7);
const trials = Number(process.env.VESK_BENCH_TRIALS ?? 5);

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
// Writes out what earlier steps left dirty (the sources made, the copies
// removed), so that a measured run does not pay for another's writeback.
const settle = () => execFileSync('sync');

// The engine's run: its time, and the wall-clock moments it began and ended.
function engineAlone(src, dest, appdata) {
	const began = Date.now();
	const t0 = process.hrtime.bigint();
	execFileSync(process.env.VESK_COPY_BENCH, ['sha256', dest, src], {
		env: { ...process.env, APPDATA: appdata },
		stdio: ['ignore', 'ignore', 'inherit']
	});
	return { ms: Number(process.hrtime.bigint() - t0) / 1e6, began, ended: Date.now() };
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

async function acceptAgreement(s) {
	await s.waitFor(`return document.querySelector('[data-testid=eula-text]') !== null`, { timeoutMs: 30000 });
	await s.execute(`const b = document.querySelector('[data-testid=eula-text]'); b.scrollTop = b.scrollHeight; b.dispatchEvent(new Event('scroll'));`);
	await s.waitFor(`const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === 'Accept'); if (b && !b.disabled) { b.click(); return true; }`);
}


const load = () => os.loadavg()[0].toFixed(2);
const median = (xs) => {
	if (xs.length === 0) return NaN;
	const v = [...xs].sort((a, b) => a - b);
	return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};
const p95 = (xs) => (xs.length === 0 ? NaN : [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.ceil(0.95 * xs.length) - 1)]);

// The processes of the application launched with HOME `home`: its own
// ('app') and its web processes ('web').
async function appProcesses(home) {
	const found = { app: [], web: [] };
	for (const pid of await fs.readdir('/proc')) {
		if (!/^\d+$/.test(pid)) continue;
		try {
			const cmd = (await fs.readFile(`/proc/${pid}/cmdline`, 'utf8')).split('\0')[0];
			const kind = cmd.includes('WebKitWebProcess') ? 'web' : cmd === process.env.VESK_APP ? 'app' : null;
			if (!kind) continue;
			const env = (await fs.readFile(`/proc/${pid}/environ`, 'utf8')).split('\0');
			if (env.includes(`HOME=${home}`)) found[kind].push(Number(pid));
		} catch {
			// gone meanwhile
		}
	}
	return found;
}

const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());
// The boot time from the uptime (10 ms steps), not /proc/stat's btime (whole
// seconds), so that a process's start is placed to within a tick.
const bootEpochMs = Date.now() - Number.parseFloat(execFileSync('cat', ['/proc/uptime']).toString().split(' ')[0]) * 1000;
const statFields = async (pid) => {
	const text = await fs.readFile(`/proc/${pid}/stat`, 'utf8');
	return text.slice(text.lastIndexOf(')') + 2).split(' ');
};
// CPU time (ms) of the processes, user and system.
async function cpuMs(pids) {
	let ticks = 0;
	for (const pid of pids) {
		try {
			const f = await statFields(pid);
			ticks += Number(f[11]) + Number(f[12]);
		} catch {
			// gone
		}
	}
	return (ticks * 1000) / ticksPerSecond;
}
const startEpochMs = async (pid) => bootEpochMs + (Number((await statFields(pid))[19]) * 1000) / ticksPerSecond;

// As many busy-looping processes as processors, each ending by itself after
// `limitMs` should the bench not end it first.
function startLoad(limitMs = 20 * 60 * 1000) {
	const children = os.cpus().map(() =>
		spawn(process.execPath, ['-e', `const end = Date.now() + ${limitMs}; while (Date.now() < end) {}`], { stdio: 'ignore' })
	);
	return () => {
		for (const c of children) if (c.exitCode === null) c.kill('SIGKILL');
	};
}

// In the page, before anything else: the moment the page was first drawn
// (the agreement gate or the main page), and the answers to pause, resume
// and stop as they come back, all in wall-clock milliseconds.
const watchPage = `
	const marks = (window.__benchMarks = { answers: {} });
	// The wall clock itself, the one the file times and the bench read.
	const epoch = () => Date.now();
	const drawn = () => document.querySelector('[data-testid=eula-text]') || [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Start');
	if (drawn()) {
		const paint = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
		marks.firstPaint = paint ? performance.timeOrigin + paint.startTime : epoch();
		marks.firstPaintExact = !!paint;
	} else {
		new MutationObserver((_, o) => {
			if (!drawn()) return;
			o.disconnect();
			requestAnimationFrame(() => requestAnimationFrame(() => { marks.firstPaint = epoch(); marks.firstPaintExact = true; }));
		}).observe(document, { childList: true, subtree: true, characterData: true });
	}
	document.addEventListener('click', () => { marks.clicked = Date.now(); }, true);
	const channel = window.webkit.messageHandlers.vesk;
	const post = channel.postMessage.bind(channel);
	marks.sentAt = {};
	channel.postMessage = (text) => {
		const cmd = JSON.parse(text).cmd;
		if (['pause_copy', 'resume_copy', 'stop_copy'].includes(cmd)) (marks.sentAt[cmd] ??= []).push(epoch());
		const sent = post(text);
		if (['pause_copy', 'resume_copy', 'stop_copy'].includes(cmd)) sent.then(() => { (marks.answers[cmd] ??= []).push(epoch()); });
		return sent;
	};
	return true;`;

// In the page: stamps the click on Start, the copy-complete event and the
// first frame drawn after the results panel appeared.
const watchRun = `
	const marks = window.__benchMarks;
	window.__VESK_BRIDGE__.listen('copy-complete', (e) => { marks.complete = performance.now(); marks.completeEpoch = performance.timeOrigin + marks.complete; marks.stopped = e.payload.stopped; });
	window.__VESK_BRIDGE__.listen('copy-progress-batch', (e) => {
		marks.lastBatch = performance.now();
		if (marks.firstBatch === undefined) marks.firstBatch = marks.lastBatch;
		marks.done = Math.max(marks.done ?? 0, ...e.payload.map((x) => x.done));
	});
	new MutationObserver((_, observer) => {
		if (marks.complete === undefined || !document.querySelector('[aria-label="Results"] [role=listitem]')) return;
		observer.disconnect();
		requestAnimationFrame(() => requestAnimationFrame(() => { marks.drawn = performance.now(); marks.onDrawn?.(); }));
	}).observe(document.body, { childList: true, subtree: true });
	const start = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Start');
	marks.click = performance.now();
	start.click();
	return true;`;

// Launches the application on the clipboard's sources with destination
// `out`, stamps its first paint, and accepts the agreement. Answers the
// launched application and the first paint's time from process start.
async function launchForRun(out, sources) {
	const app = await launchApp({ args: ['--paste-destination', out] });
	try {
		const s = app.session;
		await s.execute(watchPage);
		const marks = await s.waitFor(`const m = window.__benchMarks; return m.firstPaint !== undefined && m;`, { timeoutMs: 60000 });
		const { app: [pid], web } = await appProcesses(app.folders.HOME);
		await acceptAgreement(s);
		// A page drawn before the bench could watch it has its first paint
		// in the page's paint timing, which may come a little later.
		if (!marks.firstPaintExact) {
			const paint = await s.execute(
				`const p = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint'); return p ? performance.timeOrigin + p.startTime : null;`
			);
			if (paint !== null) Object.assign(marks, { firstPaint: paint, firstPaintExact: true });
		}
		const started = await startEpochMs(pid);
		const paintMs = marks.firstPaint - started;
		// Where the time went: WebKit's web process began (the earliest of
		// the application's), the page's navigation began, the page was drawn.
		const webStarted = Math.min(...(await Promise.all(web.map(startEpochMs))));
		const navigation = await s.execute('return performance.timeOrigin;');
		const paintParts = { toWeb: webStarted - started, toNavigation: navigation - webStarted, toDrawn: marks.firstPaint - navigation };
		for (const dir of sources) {
			try {
				await s.waitFor(`return document.querySelector('[title="' + arguments[0] + '"]') !== null`, { args: [dir], timeoutMs: 60000 });
			} catch (e) {
				throw new Error(`${e.message}\nthe page shows:\n${await s.execute('return document.body.innerText.slice(0, 600)')}`);
			}
		}
		await clickStart(s);
		return { app, paintMs, paintParts, paintExact: marks.firstPaintExact };
	} catch (e) {
		await app.close();
		throw e;
	}
}

// A button of the page by its text, through the driver, as a user clicks it.
async function clickButton(s, text) {
	const id = await s.execute(
		`const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === arguments[0]); if (b) b.dataset.benchClick = '1'; return !!b;`,
		text
	);
	if (!id) {
		if (await s.execute(`return document.querySelector('[aria-label="Results"]') !== null`)) throw new RunEnded(text);
		const state = await s.execute(`return document.body.innerText.slice(-600)`);
		throw new Error(`no button ${text}; the page shows:\n${state}`);
	}
	const element = await s.findElement('[data-bench-click="1"]');
	await s.execute(`document.querySelector('[data-bench-click="1"]').removeAttribute('data-bench-click'); return true;`);
	// Watches for the button's text to become `after` and stamps the frame
	// that shows it.
	await s.execute(
		`const marks = window.__benchMarks; marks.redrawn = undefined;
		 const after = arguments[0];
		 const shown = () => [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === after);
		 new MutationObserver((_, o) => { if (!shown()) return; o.disconnect();
		   requestAnimationFrame(() => { marks.redrawn = Date.now(); }); })
		   .observe(document.body, { childList: true, subtree: true, characterData: true });
		 return true;`,
		{ Pause: 'Resume', Resume: 'Pause', Stop: 'Stopping…' }[text]
	);
	const clicked = Date.now();
	await s.click(element);
	return clicked;
}

const waitMs = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The destination's files: [birth, change] times in wall-clock ms.
async function destTimes(dir) {
	const out = [];
	for (const e of await fs.readdir(dir, { recursive: true, withFileTypes: true })) {
		if (!e.isFile()) continue;
		const st = await fs.stat(path.join(e.parentPath ?? e.path, e.name));
		out.push([st.birthtimeMs, st.ctimeMs]);
	}
	return out;
}

// Where a run's time went, read from its destination's files: from the
// run's start to the first file created, from then to the last file's times
// set (the copying itself), and from then to the run's end.
async function copyPhases(dir, began, ended) {
	let first = Infinity;
	let last = -Infinity;
	for (const [born, changed] of await destTimes(dir)) {
		first = Math.min(first, born);
		last = Math.max(last, changed);
	}
	return { lead: first - began, copying: last - first, tail: ended - last };
}

// One launch: its first paint; Pause, Resume, Pause, Resume and Stop during
// a copy, each click's time to its drawn state and to the engine's answer;
// the files started while paused or after the stop, and finished after the
// click on Stop.
async function controlTrial(out, sample) {
	// Each launch starts on a settled disk: a machine still writing back the
	// last trial's copies is not idle.
	settle();
	await fs.mkdir(out);
	const { app, paintMs, paintParts, paintExact } = await launchForRun(out, trialSources);
	sample.paint.push(paintMs);
	sample.paintParts.push(paintParts);
	if (!paintExact) sample.paintUpperBound = true;
	try {
		await controlClicks(app.session, out, sample);
	} catch (e) {
		// A run that ended before its clicks (a machine too slow to drive it
		// in time) leaves the trial without figures.
		if (!(e instanceof RunEnded)) throw e;
		sample.endedEarly++;
	} finally {
		await app.close();
		await fs.rm(out, { recursive: true, force: true });
	}
}

class RunEnded extends Error {}

async function controlClicks(s, out, sample) {
	await s.execute(watchRun);
	await s.waitFor(`return window.__benchMarks.done > 200`, { timeoutMs: 120000 });
	const answer = async (cmd, n) =>
		(await s.waitFor(`const a = window.__benchMarks.answers[arguments[0]]; return a && a.length >= arguments[1] && a[arguments[1] - 1];`, {
			args: [cmd, n], timeoutMs: 60000
		}));
	for (let round = 1; round <= 2; round++) {
		const pauseClick = await clickButton(s, 'Pause');
		const drawn = await s.waitFor(`return window.__benchMarks.redrawn`, { timeoutMs: 60000 });
		sample.pause.push(drawn - pauseClick);
		const held = await answer('pause_copy', round);
		const doneAtPause = await s.execute('return window.__benchMarks.done');
		await waitMs(700);
		if (process.env.VESK_BENCH_DEBUG) console.log('pause', round, 'done at pause', doneAtPause, 'after 700 ms', await s.execute('return window.__benchMarks.done'), 'drawn ms', drawn - pauseClick, 'click reached the page after', (await s.execute('return window.__benchMarks.clicked')) - pauseClick);
		const resumeClick = await clickButton(s, 'Resume');
		sample.resume.push((await s.waitFor(`return window.__benchMarks.redrawn`, { timeoutMs: 60000 })) - resumeClick);
		const times = await destTimes(out);
		// File times come from the kernel's coarse clock, up to a tick (10 ms
		// at most) behind the wall clock: a file created as the resume came
		// may carry a time just before the click.
		const late = times.filter(([born]) => born > held && born < resumeClick - 10);
		sample.startedWhilePaused += late.length;
		sample.lateBirthMs.push(...late.map(([born]) => born - held));
		if (process.env.VESK_BENCH_DEBUG && late.length) console.log('paused round', round, 'pause clicked at +0, answered', held - pauseClick, 'resume clicked', resumeClick - pauseClick, 'late files [born, changed] after the click:', JSON.stringify(late.map(([b, c]) => [b - pauseClick, c - pauseClick])));
		await waitMs(300);
	}
	const stopClick = await clickButton(s, 'Stop');
	const stopAnswered = await answer('stop_copy', 1);
	sample.stop.push(stopAnswered - stopClick);
	sample.loads.push(os.loadavg()[0]);
	const { clicked: stopInPage, sentAt } = await s.execute('return window.__benchMarks');
	const stopSent = sentAt.stop_copy[0];
	sample.stopReachedPage.push(stopInPage - stopClick);
	sample.stopSentToAnswer.push(stopAnswered - stopSent);
	const end = await s.waitFor(`const m = window.__benchMarks; return m.complete !== undefined && m;`, { timeoutMs: 120000 });
	if (!end.stopped) sample.notStopped++;
	const times = await destTimes(out);
	// What the files were doing when Stop was clicked, read from their birth
	// (started) and change (finished: the copy's times set) times.
	const after = times.filter(([, changed]) => changed > stopClick);
	const bornIn = (from, to) => after.filter(([born]) => born > from && born <= to).length;
	sample.finishedAfterStop.push(after.length);
	sample.stopBreakdown.push({
		inFlight: after.filter(([born]) => born <= stopClick).length,
		beforePage: bornIn(stopClick, stopInPage),
		inPage: bornIn(stopInPage, stopSent),
		inTransit: bornIn(stopSent, stopAnswered),
		ratePerS: times.filter(([born]) => born > stopClick - 1000 && born <= stopClick).length
	});
	sample.finishedAfterStopReached.push(times.filter(([, changed]) => changed > stopAnswered).length);
	sample.startedAfterStop += times.filter(([born]) => born > stopAnswered).length;
}

function printControls(label, sample, goals) {
	// The one-minute load average over the launch's measurements.
	const loads = sample.loads.length ? sample.loads : [os.loadavg()[0]];
	const at = `load=${Math.min(...loads).toFixed(2)}-${Math.max(...loads).toFixed(2)}`;
	const line = (text) => console.log(`${text} ${at}`);
	const paint = median(sample.paint);
	line(`${label} first_paint_ms_median=${paint.toFixed(0)}${sample.paintUpperBound ? ' (upper bound)' : ''} max=${Math.max(...sample.paint).toFixed(0)} (goal <= ${goals.paint})`);
	const part = (key) => median(sample.paintParts.map((p) => p[key])).toFixed(0);
	line(`${label} first_paint_parts_ms_median process_start_to_web_process_start=${part('toWeb')} web_process_start_to_navigation_start=${part('toNavigation')} navigation_start_to_drawn=${part('toDrawn')}`);
	line(`${label} pause_drawn_ms_p95=${p95(sample.pause).toFixed(0)} median=${median(sample.pause).toFixed(0)} (goal <= ${goals.pause})`);
	line(`${label} resume_drawn_ms_p95=${p95(sample.resume).toFixed(0)} median=${median(sample.resume).toFixed(0)} (goal <= ${goals.pause})`);
	line(`${label} files_started_while_paused=${sample.startedWhilePaused}${sample.lateBirthMs.length ? ` (created ${Math.max(...sample.lateBirthMs).toFixed(0)} ms at most after the pause's answer)` : ''} (goal 0)`);
	line(`${label} click_to_stop_ms_p95=${p95(sample.stop).toFixed(0)} median=${median(sample.stop).toFixed(0)} (goal <= ${goals.stop})`);
	line(`${label} stop_click_reached_page_ms_p95=${p95(sample.stopReachedPage).toFixed(0)} median=${median(sample.stopReachedPage).toFixed(0)} stop_sent_to_engine_answer_ms_p95=${p95(sample.stopSentToAnswer).toFixed(0)} median=${median(sample.stopSentToAnswer).toFixed(0)}`);
	line(`${label} files_finished_after_stop_click_max=${Math.max(...sample.finishedAfterStop)} median=${median(sample.finishedAfterStop)} (goal <= files in flight)`);
	for (const [i, b] of sample.stopBreakdown.entries()) {
		line(`${label} stop ${i + 1}: finished_after_click=${sample.finishedAfterStop[i]} = in_flight_at_click=${b.inFlight} + started_while_the_click_reached_the_page=${b.beforePage} + started_in_the_page=${b.inPage} + started_while_the_stop_reached_the_engine=${b.inTransit} (files started in the second before the click: ${b.ratePerS})`);
	}
	line(`${label} files_finished_after_stop_answered_max=${Math.max(...sample.finishedAfterStopReached)} (goal <= files in flight: at most ${os.cpus().length} workers)`);
	line(`${label} files_started_after_stop=${sample.startedAfterStop} runs_not_stopped=${sample.notStopped} (goal 0)`);
	line(`${label} launches=${sample.paint.length} runs_ended_before_their_clicks=${sample.endedEarly}`);
}

const newSample = () => ({ paint: [], paintParts: [], pause: [], resume: [], stop: [], stopReachedPage: [], stopSentToAnswer: [], stopBreakdown: [], loads: [], finishedAfterStop: [], finishedAfterStopReached: [], lateBirthMs: [], startedWhilePaused: 0, startedAfterStop: 0, notStopped: 0, endedEarly: 0 });

const root = await fs.mkdtemp(path.join(os.tmpdir(), 'vesk-bench-ui-'));
const src = path.join(root, 'evidence');
const appdata = path.join(root, 'engine-appdata');
await fs.mkdir(appdata);
await makeSmallFiles(src, files);
readCache(src);

// The launches that time Pause, Resume and Stop copy more files, so that the
// run outlasts its clicks even on a fast machine.
const more = path.join(root, 'more-evidence');
const trialSources = [src, more];
if (trials > 0) {
	await makeSmallFiles(more, 4 * files);
	readCache(more);
}

const appMs = [];
const engineMs = [];
const enginePhases = [];
const appPhases = [];
const webCpuMs = [];
const runLoads = [];
let phases = '';
let completeToDrawnMs = 0;
let rowsDrawMs = 0;
let peakKib = 0;
const idle = newSample();
const busy = newSample();
const stalled = http.createServer(() => {});
let endLoad = null;
let release = await holdClipboard([src]);
try {
	for (let run = 1; run <= runs; run++) {
		const engineOut = path.join(root, 'engine-out');
		settle();
		const engine = engineAlone(src, engineOut, appdata);
		engineMs.push(engine.ms);
		enginePhases.push(await copyPhases(engineOut, engine.began, engine.ended));
		await fs.rm(engineOut, { recursive: true, force: true });
		const out = path.join(root, 'app-out');
		await fs.mkdir(out);
		settle();
		const { app, paintMs, paintParts } = await launchForRun(out, [src]);
		idle.paint.push(paintMs);
		idle.paintParts.push(paintParts);
		try {
			const s = app.session;
			const { web } = await appProcesses(app.folders.HOME);
			const cpuBefore = await cpuMs(web);
			await s.execute(watchRun);
			// Waited for in the page, not asked after every few milliseconds: the
			// asking would be work of the harness's own in the measured run.
			await s.cmd('POST', '/timeouts', { script: 1800000 });
			const marks = await s.executeAsync(
				`const done = arguments[arguments.length - 1];
				 const m = window.__benchMarks;
				 if (m.drawn !== undefined) done(m);
				 else m.onDrawn = () => done(m);`
			);
			webCpuMs.push(((await cpuMs(web)) - cpuBefore) * (10000 / files));
			appMs.push(marks.complete - marks.click);
			appPhases.push(await copyPhases(out, marks.completeEpoch - (marks.complete - marks.click), marks.completeEpoch));
			runLoads.push(os.loadavg()[0]);
			console.log(`run ${run}: app_ms=${appMs.at(-1).toFixed(0)} engine_ms=${engineMs.at(-1).toFixed(0)} web_cpu_ms_per_10000_files=${webCpuMs.at(-1).toFixed(0)} load=${load()}`);
			const verified = await s.execute(`return document.querySelector('[aria-label="Results"]').innerText`);
			if (!new RegExp(`${files}\\s*TOTAL FILES\\s*${files}\\s*VERIFIED`, 'i').test(verified)) {
				throw new Error(`the application's run did not verify every file:\n${verified.slice(0, 400)}`);
			}
			if (run === 1) {
				phases = `click_to_first_batch_ms=${(marks.firstBatch - marks.click).toFixed(0)} last_batch_to_complete_ms=${(marks.complete - marks.lastBatch).toFixed(0)}`;
				completeToDrawnMs = marks.drawn - marks.complete;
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
			}
		} finally {
			await app.close();
			await fs.rm(out, { recursive: true, force: true });
		}
	}

	release();
	release = await holdClipboard(trialSources);
	for (let t = 0; t < trials; t++) await controlTrial(path.join(root, `idle-${t}`), idle);
	if (trials > 0) {
		endLoad = startLoad();
		await waitMs(2000);
		for (let t = 0; t < trials; t++) await controlTrial(path.join(root, `busy-${t}`), busy);
	}
} finally {
	endLoad?.();
	release();
	stalled.close();
	await fs.rm(root, { recursive: true, force: true });
}

if (runs > 0) {
	const loads = `load=${Math.min(...runLoads).toFixed(2)}-${Math.max(...runLoads).toFixed(2)}`;
	const figure = (text) => console.log(`${text} ${loads}`);
	const engine = median(engineMs);
	const app = median(appMs);
	figure(`files=${files} runs=${runs} app_ms_median=${app.toFixed(0)} engine_ms_median=${engine.toFixed(0)} ratio=${(app / engine).toFixed(3)} (goal <= 1.10)`);
	const phase = (list, key) => median(list.map((p) => p[key])).toFixed(0);
	for (const [way, list] of [['engine', enginePhases], ['app', appPhases]]) {
		figure(`${way}_phases_ms_median start_to_first_file=${phase(list, 'lead')} first_file_to_last_file_done=${phase(list, 'copying')} last_file_done_to_end=${phase(list, 'tail')}`);
	}
	figure(`web_process_cpu_ms_per_10000_files_median=${median(webCpuMs).toFixed(0)}`);
	figure(phases);
	figure(`complete_to_results_drawn_ms=${completeToDrawnMs.toFixed(0)} (goal <= 1000)`);
	figure(`rows=${rows} draw_ms=${rowsDrawMs.toFixed(0)} (goal <= 2000)`);
	figure(`web_process_peak_rss_kib=${peakKib}`);
}
if (trials > 0) {
	printControls('idle', idle, { paint: 1000, pause: 100, stop: 500 });
	printControls(`busy(${os.cpus().length} busy loops)`, busy, { paint: 3000, pause: 250, stop: 1000 });
}
