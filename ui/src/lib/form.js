// The main page's form rules: sources, the default report path, the start
// rule and its messages, the fingerprint behind "Run Again", the settings
// labels. Plain functions over plain values, so they are tested as tables.

export const Tab = Object.freeze({ copy: 'copy', move: 'move', icloud: 'icloud' });

export const algorithmLabels = { sha256: 'SHA-256', blake3: 'BLAKE3', md5: 'MD5' };
export const hashModeLabels = { full: 'Full', no_hash: 'No Hash' };
export const conflictModeLabels = {
  skip: 'Skip',
  overwrite: 'Overwrite',
  abort: 'Abort',
  keep_both: 'Keep Both',
  keep_newer: 'Keep Newer'
};
export const speedLabels = { full: 'Full', half: 'Half', slow: 'Slow' };

// A value the table lacks is shown as it is; a missing one as nothing.
export function labelOf(table, value) {
  if (value === null || value === undefined) return '';
  return Object.hasOwn(table, value) ? table[value] : String(value);
}

export function newCopySource(type, path) {
  return {
    type,
    path,
    icloudEnabled: false,
    csvPath: '',
    csvSearching: false,
    csvStatus: '',
    hashAlgorithm: 'sha256',
    hashValue: ''
  };
}

// Whether a picked or pasted path may join the Copy sources: not empty, and
// no entry of either type holds exactly that text (case and separators count).
export function canAddCopySource(sources, path) {
  return path !== '' && !sources.some((s) => s.path === path);
}

export function canAddMoveSource(moveSources, path) {
  return path !== '' && !moveSources.includes(path);
}

// Picker answers: one path or a list of paths; anything else (a cancel
// included) is no path at all.
export function pickedPaths(answer) {
  if (typeof answer === 'string') return [answer];
  if (Array.isArray(answer)) return answer.filter((p) => typeof p === 'string');
  return [];
}

// The clipboard's answer: the paths to add, and the message naming the
// entries left out ('' when none was). One entry that cannot be read costs
// only itself.
export function clipboardPaste(answer) {
  const paths = pickedPaths(answer?.paths);
  const refused = Array.isArray(answer?.refused) ? answer.refused.filter((r) => typeof r === 'string' && r !== '') : [];
  if (refused.length === 0) return { paths, message: '' };
  const what = refused.length === 1 ? 'One clipboard entry was' : `${refused.length} clipboard entries were`;
  return { paths, message: `${what} not added: ${refused.join('; ')}.` };
}

const pad2 = (n) => String(n).padStart(2, '0');

// Local date and time to the minute as twelve digits: YYYYMMDDhhmm.
export function reportTimestamp(date) {
  return (
    String(date.getFullYear()).padStart(4, '0') +
    pad2(date.getMonth() + 1) +
    pad2(date.getDate()) +
    pad2(date.getHours()) +
    pad2(date.getMinutes())
  );
}

const defaultReportPrefix = {
  copy: 'forensic_report_',
  move: 'move_forensic_report_',
  icloud: 'icloud_download_forensic_report_'
};

const browsedReportBase = {
  copy: 'forensic_report',
  move: 'move_forensic_report',
  icloud: 'icloud_production_report'
};

// The report path that ticking "Save Report" proposes. The join is always
// "/", whatever separator the destination uses.
export function defaultReportPath(tab, destination, date) {
  return `${destination}/${defaultReportPrefix[tab]}${reportTimestamp(date)}.txt`;
}

export function browsedReportPath(tab, folder) {
  return `${folder}/${browsedReportBase[tab]}.txt`;
}

// The report path after "Save Report" changes to `enabled`: only ticking it
// with a destination and no path yet proposes one; otherwise the path stays.
export function reportPathAfterToggle(form, enabled, date) {
  if (enabled && !form.reportEnabled && form.destination !== '' && form.reportPath === '') {
    return defaultReportPath(form.tab, form.destination, date);
  }
  return form.reportPath;
}

// The report path after the destination or the tab changed. A path the
// user typed or browsed (`reportPathOwn`) stays. Otherwise the proposal
// follows the form, so that a new run never names the report of an earlier
// one: a fresh default once there is a destination and "Save Report" is
// ticked or a path was proposed before; none without a destination.
export function reportPathAfterFormChange(form, date) {
  if (form.reportPathOwn) return form.reportPath;
  if (form.destination === '') return '';
  if (form.reportEnabled || form.reportPath !== '') {
    return defaultReportPath(form.tab, form.destination, date);
  }
  return form.reportPath;
}

// The report path of a new run, given the report paths that earlier runs
// of the page were started with (`usedPaths`, a Set). A proposed path that
// a run used names that run's report, which the back end never replaces:
// the new run gets a fresh default instead, numbered ("_2", "_3", ...)
// while the default of this minute was used too. A path of the user's own
// stays (the back end says so when a file is there), and so does one no
// run used.
export function reportPathForNewRun(form, usedPaths, date) {
  if (form.reportPathOwn || !form.reportEnabled || form.destination === '') return form.reportPath;
  if (!usedPaths.has(form.reportPath)) return form.reportPath;
  const fresh = defaultReportPath(form.tab, form.destination, date);
  let path = fresh;
  for (let n = 2; usedPaths.has(path); n++) path = `${fresh.slice(0, -'.txt'.length)}_${n}.txt`;
  return path;
}

export function isIcloudCsvMode(sources) {
  return sources.some((s) => s.icloudEnabled);
}

// The start rule: whether the idle run button is enabled. A ticked "Save
// Report" needs a path: without one the report would go to the standard
// output, which a desktop user never sees.
export function canStart(form) {
  if (form.reportEnabled && form.reportPath === '') return false;
  switch (form.tab) {
    case Tab.copy:
      return (
        form.sources.length > 0 &&
        form.destination !== '' &&
        !form.sources.some((s) => s.icloudEnabled && s.csvPath === '') &&
        !form.sources.some((s) => s.type === 'url' && s.path.trim() === '')
      );
    case Tab.move:
      return form.moveSources.length > 0 && form.destination !== '';
    case Tab.icloud:
      return form.icloudUrl.trim() !== '' && form.icloudPassword !== '' && form.destination !== '';
    default:
      return false;
  }
}

// What an empty source row says next to the run button it holds back: the
// Copy tab's URL rows left empty (or of blanks), or '' when there is none.
// The rows may sit below the list's fold, so the button says why itself.
export function emptyRowHint(form) {
  if (form.tab !== Tab.copy) return '';
  const empty = form.sources.filter((s) => s.type === 'url' && s.path.trim() === '').length;
  if (empty === 0) return '';
  return empty === 1
    ? 'A URL row is empty: enter its URL or remove the row.'
    : `${empty} URL rows are empty: enter their URLs or remove the rows.`;
}

export const missingSourcesText = 'At least one source and a destination are required.';
export const missingProductionText = 'A bundle URL, GPG passphrase, and destination are all required.';

// The narrower check of a start without a job: the message to show, or ''.
export function startValidationError(form) {
  switch (form.tab) {
    case Tab.copy:
      return form.sources.length === 0 || form.destination === '' ? missingSourcesText : '';
    case Tab.move:
      return form.moveSources.length === 0 || form.destination === '' ? missingSourcesText : '';
    case Tab.icloud:
      return form.icloudUrl.trim() === '' || form.icloudPassword === '' || form.destination === ''
        ? missingProductionText
        : '';
    default:
      return missingSourcesText;
  }
}

// The form as one comparable text. The passphrase is part of it so that a
// changed passphrase counts as a changed form; the text lives only in page
// memory and is never stored or sent.
export function formFingerprint(form) {
  return JSON.stringify({
    tab: form.tab,
    sources: form.sources.map((s) => [
      s.type,
      s.path,
      s.icloudEnabled,
      s.csvPath,
      s.hashAlgorithm,
      s.hashValue
    ]),
    moveSources: form.moveSources,
    icloudUrl: form.icloudUrl,
    icloudPassword: form.icloudPassword,
    destination: form.destination,
    reportEnabled: form.reportEnabled,
    reportPath: form.reportPath,
    algorithm: form.algorithm,
    hashMode: form.hashMode,
    conflictMode: form.conflictMode,
    threadSpeed: form.threadSpeed
  });
}
