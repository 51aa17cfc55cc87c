// What a run's progress events do to the progress panel: the items in
// progress, the stage list, the bar and the lines to log. Plain functions over
// plain values; each returns new lists and never changes its arguments.
//
// The back end's status lines are read by their shape, not by a fixed
// vocabulary: a line with no counts names a stage and its item, a line with
// counts reports an outcome.

import { formatSize, shortenGpgName } from '$lib/format.js';

// A file's own percentage. The back end sends a total of 0 when it does not
// know the size; that shows 0 %, never NaN or Infinity.
export function filePercent(bytesDone, bytesTotal) {
  if (!(bytesTotal > 0)) return 0;
  return Math.round((bytesDone / bytesTotal) * 100);
}

// The bar never leaves 0 to 100: the two work counters are read without a
// lock on the back end and may briefly pass each other.
function clampPercent(p) {
  if (!Number.isFinite(p) || p < 0) return 0;
  return p > 100 ? 100 : p;
}

// file-progress: a completing event drops the item; any other replaces it in
// place or appends it.
export function reduceFileProgress(files, p) {
  const at = files.findIndex((f) => f.id === p.file_id);
  if (p.is_complete) {
    return at < 0 ? files : files.filter((_, i) => i !== at);
  }
  const entry = {
    id: p.file_id,
    filename: p.filename,
    bytes_done: p.bytes_done,
    bytes_total: p.bytes_total,
    is_verifying: p.is_verifying
  };
  if (at < 0) return [...files, entry];
  const next = files.slice();
  next[at] = entry;
  return next;
}

// copy-work: the bar follows the bytes of work once a total is known.
export function reduceCopyWork(state, w) {
  const next = { progressPercent: state.progressPercent, lastWorkTotal: w.total };
  if (w.total > 0) next.progressPercent = clampPercent(Math.floor((w.done / w.total) * 100));
  return next;
}

function splitStage(line) {
  const at = line.indexOf(' ');
  if (at < 0) return null;
  return { phase: line.slice(0, at), key: line.slice(at + 1) };
}

function setStage(stages, key, phase) {
  const at = stages.findIndex((s) => s.key === key);
  if (at < 0) return [...stages, { key, phase }];
  const next = stages.slice();
  next[at] = { key, phase };
  return next;
}

function dropStage(stages, key) {
  const at = stages.findIndex((s) => s.key === key);
  return at < 0 ? stages : stages.filter((_, i) => i !== at);
}

// A failed item's line carries its name and then ": " and the reason. A name
// may hold ": " itself, so the stage closed is the one whose key is the
// whole rest or, failing that, the longest key that begins it.
function dropFailedStage(stages, rest) {
  let at = stages.findIndex((s) => s.key === rest);
  if (at < 0) {
    for (let i = 0; i < stages.length; i++) {
      const key = stages[i].key;
      if (rest.startsWith(`${key}: `) && (at < 0 || key.length > stages[at].key.length)) at = i;
    }
  }
  return at < 0 ? stages : stages.filter((_, i) => i !== at);
}

const counted = (line, done, total) => `${line} (${done} of ${total})`;

function copyLine(stages, { done, total, filename: line }, tab, logs) {
  if (total === 0) {
    const stage = splitStage(line);
    return stage ? setStage(stages, stage.key, stage.phase) : stages;
  }
  if (line.startsWith('Failed: ')) {
    const rest = line.slice('Failed: '.length);
    logs.push(counted(`✗ Failed ${rest}`, done, total));
    return dropFailedStage(stages, rest);
  }
  logs.push(counted(`${tab === 'move' ? 'Moved' : 'Copied'} ${line}`, done, total));
  return dropStage(stages, line);
}

function icloudLine(stages, { done, total, filename: line }, logs) {
  if (total === 0) {
    const prefix = ['Zipped ', 'Zip failed '].find((p) => line.startsWith(p));
    if (prefix) {
      const rest = line.slice(prefix.length);
      const at = stages.findIndex(
        (s) => s.phase === 'Zipping' && (s.key === rest || rest.startsWith(`${s.key}: `))
      );
      logs.push(line);
      return at < 0 ? stages : stages.filter((_, i) => i !== at);
    }
    if (!line.endsWith('...')) {
      const stage = splitStage(line);
      if (!stage || stage.phase === 'Downloading') return stages;
      return setStage(stages, stage.key, stage.phase);
    }
  } else if (line.startsWith('Done: ')) {
    logs.push(counted(line, done, total));
    return dropStage(stages, line.slice('Done: '.length));
  }
  logs.push(line);
  return stages;
}

// copy-progress-batch: the entries in order. Until a copy-work total has
// arrived (always, on a production) the entries' own counts drive the bar.
// Answers the new bar and stage list and the lines to log, in order.
export function reduceBatch(state, entries, tab) {
  let progressPercent = state.progressPercent;
  let stageEntries = state.stageEntries;
  const logs = [];
  for (const entry of entries) {
    if (entry.total > 0 && state.lastWorkTotal === 0) {
      progressPercent = clampPercent(Math.round((entry.done / entry.total) * 100));
    }
    stageEntries =
      tab === 'icloud' ? icloudLine(stageEntries, entry, logs) : copyLine(stageEntries, entry, tab, logs);
  }
  return { progressPercent, stageEntries, logs };
}

// The rows of the "In Progress..." section: files first, then stages.
export function inProgressRows(files, stages) {
  const rows = files.map((f) =>
    f.is_verifying
      ? { key: `f:${f.id}`, tone: 'warn', text: `⟳ ${shortenGpgName(f.filename)}  Verifying...` }
      : {
          key: `f:${f.id}`,
          tone: 'accent',
          text:
            `▶ ${shortenGpgName(f.filename)}  ${formatSize(f.bytes_done)} / ` +
            `${formatSize(f.bytes_total)} (${filePercent(f.bytes_done, f.bytes_total)}%)`
        }
  );
  for (const s of stages) {
    rows.push({ key: `s:${s.key}`, tone: 'warn', text: `⟳ ${shortenGpgName(s.key)}  ${s.phase}...` });
  }
  return rows;
}
