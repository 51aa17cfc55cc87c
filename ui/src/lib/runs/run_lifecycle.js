// The main page's runs: the agreement at start-up, starting a run with its
// event listeners, pause, resume and stop, the two completion events, the job
// list behind the banner, and what the user does after a stop.
//
// Works on the page's state (MainPage) on the page's single event loop;
// command answers and events arrive as separate turns. The page starts at
// most one run at a time, so every progress event that arrives while a run's
// listeners exist belongs to that run.

import * as shell from '$lib/shell.js';
import { Command, Event } from '$lib/ipc.js';
import { maxLogLines } from '$lib/main_page.svelte.js';
import { buildRunCommand } from '$lib/run_command.js';
import { copyCompletion, productionCompletion, ResultKind } from './completion.js';
import { reduceBatch, reduceCopyWork, reduceFileProgress } from './progress.js';
import { FrameDraw } from './frame_draw.js';
import { deleteFailureMessage, deletedLogLine, noJobToDeleteText, resumeForm } from './jobs.js';

// The results of one run. A class instance, not a plain object: the page's
// reactive state leaves it as it is instead of wrapping each of a large run's
// rows, and the results never change once shown.
export class RunResults {
  constructor(kind, summary) {
    this.kind = kind;
    this.summary = summary;
    Object.freeze(this);
  }
}

export const runWindowSize = Object.freeze({ width: 400, height: 800 });

function messageOf(e, fallback) {
  const t = shell.errorText(e);
  return t === '' ? fallback : t;
}

export class RunLifecycle {
  #page;
  #unlisten = [];
  #lastWorkTotal = 0;
  // The run's progress as plain values: a run of 20,000 small files sends
  // tens of thousands of status lines, and working on the page's reactive
  // state line by line would cost more than the copy itself. The events only
  // change these; the page gets them at most once a frame and a few times a
  // second, so its thread stays free for a click on Pause or Stop whatever
  // the rate of events.
  #files = [];
  #stages = [];
  #percent = 0;
  #pendingLog = [];
  #drawnFiles = null;
  #drawnStages = null;
  #draw = new FrameDraw(() => this.#drawProgress());
  // Bumped by every start and completion, so an answer to pause or resume
  // that comes back after its run has ended changes nothing.
  #runSeq = 0;

  constructor(page) {
    this.#page = page;
    page.onStart = (jobId) => this.begin(jobId);
  }

  // Start-up: the agreement first, then the job list without waiting.
  async startup() {
    await this.loadEula();
    this.refreshJobs();
  }

  async loadEula() {
    const page = this.#page;
    try {
      const s = await shell.invoke(Command.eulaStatus);
      page.eulaAccepted = s?.accepted === true;
      page.eulaText = typeof s?.text === 'string' ? s.text : '';
      page.eulaVersion = typeof s?.version === 'string' ? s.version : '';
      page.eulaHash = typeof s?.hash === 'string' ? s.hash : '';
    } catch {
      page.eulaAccepted = false;
    }
    page.eulaLoaded = true;
  }

  async acceptEula() {
    try {
      await shell.invoke(Command.acceptEula);
      this.#page.eulaAccepted = true;
    } catch (e) {
      console.error('Failed to record EULA acceptance', e);
    }
  }

  declineEula() {
    return shell.closeWindow().catch(() => {});
  }

  async refreshJobs() {
    let jobs;
    try {
      jobs = await shell.invoke(Command.listCopyJobs);
    } catch {
      jobs = [];
    }
    this.#page.unfinishedJobs = Array.isArray(jobs) ? jobs : [];
  }

  // The run itself, once the page has checked the form (MainPage.startRun).
  async begin(jobId = null) {
    const page = this.#page;
    const tab = page.tab;
    page.errorMessage = '';
    page.results = null;
    page.resultFilter = 'all';
    page.logLines = [];
    page.progressPercent = 0;
    page.paused = false;
    page.stoppedPrompt = false;
    page.confirmMoveDelete = false;
    this.#clearProgress();
    page.running = true;
    this.#runSeq++;

    if (jobId !== null) {
      page.appendLog(tab === 'move' ? 'Resuming forensic move...' : 'Resuming forensic copy...');
    } else {
      page.appendLog(
        { icloud: 'Starting iCloud Production download...', move: 'Starting forensic move...' }[tab] ??
          'Starting forensic copy...'
      );
    }

    const { command, args } = buildRunCommand(page, jobId);
    this.#lastWorkTotal = 0;
    try {
      // The listeners are asked for together, each a round trip to the shell,
      // and all are in place before the run is started.
      const listening = [
        this.#listen(Event.fileProgress, (p) => {
          if (!p || typeof p.file_id !== 'string') return;
          const next = reduceFileProgress(this.#files, p);
          if (next === this.#files) return;
          this.#files = next;
          this.#draw.request();
        })
      ];
      if (tab !== 'icloud') listening.push(this.#listen(Event.copyWork, (w) => this.#onWork(w)));
      listening.push(this.#listen(Event.copyProgressBatch, (entries) => this.#onBatch(entries, tab)));
      if (tab === 'icloud') {
        listening.push(this.#listen(Event.productionComplete, (p) => this.#onProductionComplete(p)));
      } else {
        listening.push(this.#listen(Event.copyComplete, (p) => this.#onCopyComplete(p, tab)));
      }
      // Settled, not raced: a listener that failed to register must not
      // leave the others behind once the error path removes them.
      const refused = (await Promise.allSettled(listening)).find((r) => r.status === 'rejected');
      if (refused) throw refused.reason;
      // The window grows once the run is asked for: resizing keeps the
      // shell's thread busy for a while, and the run need not wait for it.
      const started = shell.invoke(command, args);
      shell.setWindowSize(runWindowSize.width, runWindowSize.height).catch(() => {});
      await started;
    } catch (e) {
      page.errorMessage = messageOf(e, 'Unknown error');
      page.appendLog(`Error: ${page.errorMessage}`);
      this.#removeListeners();
      page.stopping = false;
      page.running = false;
      return;
    }
    if (jobId !== null) {
      page.unfinishedJobs = page.unfinishedJobs.filter((j) => j.id !== jobId);
    }
  }

  async togglePause() {
    const page = this.#page;
    // Once stop was sent, a pause or resume would bring the run back to life.
    if (!page.running || page.stoppedPrompt || page.stopping) return;
    const seq = this.#runSeq;
    const resuming = page.paused;
    // The command goes out first; the button shows its new state at once
    // rather than after the answer, which on a busy machine waits behind
    // the run's own work. A refused command puts the button back.
    const sent = shell.invoke(resuming ? Command.resumeCopy : Command.pauseCopy);
    page.paused = !resuming;
    try {
      await sent;
    } catch (e) {
      if (seq !== this.#runSeq) return;
      page.errorMessage = messageOf(e, 'Failed to toggle pause');
      if (!page.stopping) page.paused = resuming;
    }
  }

  async stopRun() {
    const page = this.#page;
    if (!page.running || page.stoppedPrompt || page.stopping) return;
    // The command goes out before anything is drawn.
    const sent = shell.invoke(Command.stopCopy);
    page.stopping = true;
    try {
      await sent;
    } catch (e) {
      page.errorMessage = messageOf(e, 'Stop failed');
      page.stopping = false;
    }
  }

  // After a stop: keep what was copied.
  async keepFiles() {
    this.#backToIdle();
    this.#page.stoppedJobId = null;
    await this.refreshJobs();
  }

  resumeStoppedRun() {
    const page = this.#page;
    const jobId = page.stoppedJobId;
    page.stoppedPrompt = false;
    page.confirmMoveDelete = false;
    page.stoppedJobId = null;
    if (jobId !== null) page.startRun(jobId);
  }

  requestDeleteCopied() {
    if (this.#page.tab === 'move') this.#page.confirmMoveDelete = true;
    else return this.deleteCopiedFiles();
  }

  async deleteCopiedFiles() {
    const page = this.#page;
    const jobId = page.stoppedJobId;
    if (jobId !== null) {
      try {
        const r = await shell.invoke(Command.deleteJobOutput, { jobId });
        page.appendLog(deletedLogLine(r ?? {}));
        const failure = deleteFailureMessage(r ?? {});
        if (failure !== '') page.errorMessage = failure;
      } catch (e) {
        page.errorMessage = messageOf(e, 'Delete failed');
      }
    } else {
      page.errorMessage = noJobToDeleteText;
    }
    page.stoppedJobId = null;
    await this.refreshJobs();
    this.#backToIdle();
  }

  resumeJobFromBanner(job) {
    const page = this.#page;
    const form = resumeForm(job);
    page.tab = form.tab;
    page.destination = form.destination;
    if (form.moveSources) page.moveSources = form.moveSources;
    else page.sources = form.sources;
    page.restoreReport(form.report);
    page.startRun(job.id);
  }

  async discardJob(jobId) {
    try {
      // A job whose destination could not be confirmed is forgotten with its
      // folder left alone, and the answer says so.
      const note = await shell.invoke(Command.discardCopyJob, { jobId });
      if (typeof note === 'string' && note !== '') this.#page.appendLog(note);
    } catch (e) {
      this.#page.errorMessage = messageOf(e, 'Could not discard the job');
    }
    await this.refreshJobs();
  }

  #backToIdle() {
    const page = this.#page;
    page.stoppedPrompt = false;
    page.confirmMoveDelete = false;
    page.running = false;
    this.#clearProgress();
  }

  #clearProgress() {
    this.#draw.cancel();
    this.#files = [];
    this.#stages = [];
    this.#pendingLog = [];
    this.#percent = 0;
    this.#drawnFiles = this.#drawnStages = null;
    this.#page.inProgressFiles = [];
    this.#page.stageEntries = [];
  }

  // The progress gathered since the last frame, onto the page in one step.
  #drawProgress() {
    const page = this.#page;
    if (page.progressPercent !== this.#percent) page.progressPercent = this.#percent;
    if (this.#drawnFiles !== this.#files) page.inProgressFiles = this.#drawnFiles = this.#files;
    if (this.#drawnStages !== this.#stages) page.stageEntries = this.#drawnStages = this.#stages;
    if (this.#pendingLog.length > 0) {
      page.appendLogLines(this.#pendingLog);
      this.#pendingLog = [];
    }
  }

  // Lines waiting for the next frame; only the newest the log can hold.
  #queueLog(lines) {
    if (lines.length >= maxLogLines) {
      this.#pendingLog = lines.slice(-maxLogLines);
      return;
    }
    this.#pendingLog.push(...lines);
    if (this.#pendingLog.length > 2 * maxLogLines) this.#pendingLog.splice(0, this.#pendingLog.length - maxLogLines);
  }

  async #listen(event, handler) {
    this.#unlisten.push(await shell.listen(event, (e) => handler(e.payload)));
  }

  #removeListeners() {
    for (const u of this.#unlisten.splice(0)) {
      try {
        u();
      } catch {
        // A handler the shell already dropped.
      }
    }
  }

  #onWork(w) {
    if (!w || typeof w.total !== 'number' || typeof w.done !== 'number') return;
    const next = reduceCopyWork({ progressPercent: this.#percent }, w);
    this.#lastWorkTotal = next.lastWorkTotal;
    if (next.progressPercent === this.#percent) return;
    this.#percent = next.progressPercent;
    this.#draw.request();
  }

  #onBatch(entries, tab) {
    if (!Array.isArray(entries)) return;
    const next = reduceBatch(
      { progressPercent: this.#percent, lastWorkTotal: this.#lastWorkTotal, stageEntries: this.#stages },
      entries.filter((e) => e && typeof e.filename === 'string' && typeof e.total === 'number'),
      tab,
      maxLogLines
    );
    this.#percent = next.progressPercent;
    this.#stages = next.stageEntries;
    this.#queueLog(next.logs);
    this.#draw.request();
  }

  #ended() {
    const page = this.#page;
    this.#removeListeners();
    // The run's last lines precede what its completion logs.
    this.#draw.now();
    this.#runSeq++;
    this.#clearProgress();
    page.paused = false;
    page.stopping = false;
  }

  #stopped(jobId) {
    const page = this.#page;
    page.logLines = [];
    page.progressPercent = 0;
    page.stoppedPrompt = true;
    page.stoppedJobId = jobId;
    page.lastRunFingerprint = null;
  }

  #onCopyComplete(payload, tab) {
    const page = this.#page;
    this.#ended();
    const outcome = copyCompletion(payload, tab);
    if (outcome.kind === 'stopped') {
      this.#stopped(outcome.jobId);
      return;
    }
    page.running = false;
    this.refreshJobs();
    if (outcome.kind === 'failed') {
      page.errorMessage = outcome.errorMessage;
      for (const line of outcome.logs) page.appendLog(line);
      return;
    }
    if (outcome.success) page.progressPercent = 100;
    page.results = new RunResults(ResultKind.copy, outcome.results.summary);
    page.lastRunFingerprint = outcome.success ? page.fingerprint : null;
    if (outcome.errorMessage !== '') page.errorMessage = outcome.errorMessage;
    for (const line of outcome.logs) page.appendLog(line);
  }

  #onProductionComplete(payload) {
    const page = this.#page;
    this.#ended();
    const outcome = productionCompletion(payload);
    if (outcome.kind === 'stopped') {
      this.#stopped(null);
      return;
    }
    page.running = false;
    if (outcome.kind === 'failed') {
      page.errorMessage = outcome.errorMessage;
      for (const line of outcome.logs) page.appendLog(line);
      return;
    }
    page.progressPercent = 100;
    page.results = new RunResults(ResultKind.production, outcome.results.summary);
    page.lastRunFingerprint = page.fingerprint;
    for (const line of outcome.logs) page.appendLog(line);
  }
}
