// The main page's state and its form operations. The page's components only
// show this state and call these methods; every rule they rely on lives in
// form.js and run_command.js.
//
// Runs on the page's single event loop; command answers and events arrive as
// separate turns.
import * as shell from '$lib/shell.js';
import * as ipc from '$lib/ipc.js';
import {
  canAddCopySource,
  canAddMoveSource,
  canStart,
  emptyRowHint,
  formFingerprint,
  isIcloudCsvMode,
  newCopySource,
  pickedPaths,
  reportPathAfterToggle,
  reportPathAfterFormChange,
  reportPathForNewRun,
  browsedReportPath,
  startValidationError,
  clipboardPaste
} from '$lib/form.js';

export const maxLogLines = 500;

export class MainPage {
  // Form.
  tab = $state('copy');
  sources = $state([]);
  moveSources = $state([]);
  icloudUrl = $state('');
  icloudPassword = $state('');
  #destination = $state('');
  reportEnabled = $state(false);
  reportPath = $state('');
  // The report path was typed or browsed by the user, not proposed.
  reportPathOwn = false;
  algorithm = $state('sha256');
  hashMode = $state('full');
  conflictMode = $state('skip');
  threadSpeed = $state('full');
  darkTheme = $state(false);
  // The source row the user added last, until its list has drawn it,
  // brought it into view and given it the focus: { list: 'copy' | 'move',
  // index }, or null.
  addedRow = $state(null);

  // Runs and what they show.
  running = $state(false);
  paused = $state(false);
  stopping = $state(false);
  stoppedPrompt = $state(false);
  confirmMoveDelete = $state(false);
  errorMessage = $state('');
  unfinishedJobs = $state([]);
  stoppedJobId = $state(null);
  lastRunFingerprint = $state(null);
  progressPercent = $state(0);
  // Replaced whole, never changed in place: plain values, so that a run's
  // hundreds of lines a frame are not each wrapped and watched.
  logLines = $state.raw([]);
  // The lines ever dropped from the log's front: with its place in the log,
  // a line's lasting key, so that the panel draws only the lines that come
  // and go instead of every line again.
  logDropped = $state(0);
  inProgressFiles = $state.raw([]);
  stageEntries = $state.raw([]);
  results = $state(null);
  resultFilter = $state('all');

  // Agreement gate.
  eulaLoaded = $state(false);
  eulaAccepted = $state(false);
  eulaScrolledToEnd = $state(false);
  eulaText = $state('');
  eulaVersion = $state('');
  eulaHash = $state('');

  icloudCsvMode = $derived(isIcloudCsvMode(this.sources));
  fingerprint = $derived(formFingerprint(this));
  sameAsLastRun = $derived(
    this.lastRunFingerprint !== null && this.lastRunFingerprint === this.fingerprint
  );
  startAllowed = $derived(canStart(this));
  startHint = $derived(emptyRowHint(this));

  // A settings-changed event that arrives before load_settings answers is
  // newer than that answer, which then must not overwrite it.
  #settingsFromEvent = false;
  #now;
  // Every report path a new run of this page was started with.
  #usedReportPaths = new Set();

  constructor({ now = () => new Date() } = {}) {
    this.#now = now;
  }

  get destination() {
    return this.#destination;
  }

  // The veil's busy ring turns while the run works, not while it is held or
  // stopped, nor while the stopped prompt waits for the user's answer.
  get busy() {
    return this.running && !this.paused && !this.stopping && !this.stoppedPrompt;
  }

  set destination(value) {
    if (this.#destination === value) return;
    this.#destination = value;
    this.reportPath = reportPathAfterFormChange(this, this.#now());
  }

  selectTab(tab) {
    if (this.tab === tab) return;
    this.tab = tab;
    this.reportPath = reportPathAfterFormChange(this, this.#now());
  }

  // Whether the path joined the list.
  addCopySource(path) {
    if (!canAddCopySource(this.sources, path)) return false;
    this.sources.push(newCopySource('path', path));
    return true;
  }

  addUrlSource() {
    this.sources.push(newCopySource('url', ''));
    this.addedRow = { list: 'copy', index: this.sources.length - 1 };
  }

  removeCopySource(index) {
    this.sources.splice(index, 1);
  }

  addMoveSource(path) {
    if (!canAddMoveSource(this.moveSources, path)) return false;
    this.moveSources.push(path);
    return true;
  }

  removeMoveSource(index) {
    this.moveSources.splice(index, 1);
  }

  // The last row a pick added is the one shown and focused.
  async addCopyPaths(directory) {
    for (const p of pickedPaths(await this.#pick({ directory, multiple: true }))) {
      if (this.addCopySource(p)) this.addedRow = { list: 'copy', index: this.sources.length - 1 };
    }
  }

  async addMovePaths(directory) {
    for (const p of pickedPaths(await this.#pick({ directory, multiple: true }))) {
      if (this.addMoveSource(p)) this.addedRow = { list: 'move', index: this.moveSources.length - 1 };
    }
  }

  // The list has shown the added row.
  addedRowShown() {
    this.addedRow = null;
  }

  async pickDestination() {
    const [folder] = pickedPaths(await this.#pick({ directory: true, multiple: false }));
    if (folder !== undefined) this.destination = folder;
  }

  async browseReport() {
    const [folder] = pickedPaths(await this.#pick({ directory: true, multiple: false }));
    if (folder !== undefined) {
      this.reportPath = browsedReportPath(this.tab, folder);
      this.reportPathOwn = true;
    }
  }

  typeReportPath(value) {
    this.reportPath = value;
    this.reportPathOwn = value !== '';
  }

  // A job's report settings, back in the form. Its report names that job's
  // report, which the back end never replaces: a later new run proposes a
  // path of its own, as after a run of this page.
  restoreReport({ enabled, path }) {
    this.reportEnabled = enabled;
    this.reportPathOwn = false;
    this.reportPath = path !== '' ? path : reportPathAfterFormChange(this, this.#now());
    if (enabled && path !== '') this.#usedReportPaths.add(path);
  }

  setReportEnabled(enabled) {
    this.reportPath = reportPathAfterToggle(this, enabled, this.#now());
    this.reportEnabled = enabled;
  }

  // The "iCloud" box of a path entry. Answers of a search or a choice find
  // their entry by identity, not by position: an entry removed meanwhile
  // simply takes the late answer with it.
  toggleIcloud(index) {
    const entry = this.sources[index];
    if (!entry) return;
    entry.icloudEnabled = !entry.icloudEnabled;
    if (entry.icloudEnabled) this.searchSourceCsv(index);
  }

  async searchSourceCsv(index) {
    const entry = this.sources[index];
    if (!entry) return;
    entry.csvSearching = true;
    entry.csvStatus = '';
    try {
      const found = await ipc.findIcloudCsv(entry.path);
      if (typeof found === 'string' && found !== '') {
        entry.csvPath = found;
        entry.csvStatus = 'found';
      } else {
        entry.csvPath = '';
        entry.csvStatus = 'not_found';
      }
    } catch {
      entry.csvStatus = 'not_found';
    } finally {
      entry.csvSearching = false;
    }
  }

  async browseSourceCsv(index) {
    const entry = this.sources[index];
    if (!entry) return;
    const [file] = pickedPaths(
      await this.#pick({
        directory: false,
        multiple: false,
        filters: [{ name: 'CSV', extensions: ['csv'] }]
      })
    );
    if (file !== undefined) {
      entry.csvPath = file;
      entry.csvStatus = 'found';
    }
  }

  openSettings() {
    ipc.openSettingsWindow().catch(() => {});
  }

  appendLog(line) {
    this.appendLogLines([line]);
  }

  // The log's newest lines, at most maxLogLines, in one change of the page.
  appendLogLines(lines) {
    if (lines.length === 0) return;
    const drop = Math.max(0, this.logLines.length + lines.length - maxLogLines);
    const kept = drop >= this.logLines.length ? [] : this.logLines.slice(drop);
    this.logLines = [...kept, ...lines.slice(-maxLogLines)];
    this.logDropped += drop;
  }

  applySettings(s) {
    if (!s || typeof s !== 'object') return;
    this.algorithm = s.algorithm;
    this.hashMode = s.hash_mode;
    this.conflictMode = s.conflict_mode;
    this.threadSpeed = s.thread_speed;
  }

  async applyLaunch(payload) {
    if (!payload || typeof payload !== 'object') return;
    if (typeof payload.destination === 'string' && payload.destination !== '') {
      this.destination = payload.destination;
    }
    if (typeof payload.paste_destination === 'string' && payload.paste_destination !== '') {
      this.destination = payload.paste_destination;
      let answer;
      try {
        answer = await ipc.readClipboardPaths();
      } catch (e) {
        console.error('Could not read clipboard:', e);
        return;
      }
      const { paths, message } = clipboardPaste(answer);
      for (const p of paths) this.addCopySource(p);
      if (message !== '') this.errorMessage = message;
    }
  }

  // Start-up. The two page-long listeners are registered before any command
  // is sent: the shell hands the launch values over once this page listens
  // for them, so the sooner the form has them.
  async startup() {
    try {
      await ipc.onSettingsChanged((s) => {
        this.#settingsFromEvent = true;
        this.applySettings(s);
      });
      await ipc.onceAppLaunched((payload) => this.applyLaunch(payload));
    } catch (e) {
      console.error(e);
    }
    try {
      const s = await ipc.loadSettings();
      if (!this.#settingsFromEvent) this.applySettings(s);
    } catch {
      // The defaults stay.
    }
  }

  // The idle run button. Checks the form; the run itself is started by the
  // run lifecycle, which replaces `onStart`.
  onStart = null;

  startRun(jobId = null) {
    if (jobId === null) {
      const message = startValidationError(this);
      if (message !== '') {
        this.errorMessage = message;
        return;
      }
      // "Run Again" and any new Start must not name an earlier run's report.
      this.reportPath = reportPathForNewRun(this, this.#usedReportPaths, this.#now());
      if (this.reportEnabled && this.reportPath !== '') this.#usedReportPaths.add(this.reportPath);
    }
    if (this.onStart) this.onStart(jobId);
  }

  #pick(options) {
    return shell.openDialog(options).catch(() => null);
  }
}
