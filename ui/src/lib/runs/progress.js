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

const counted = (line, done, total) => `${line} (${done} of ${total})`;

// A finished item's line names its outcome first, as its result does; the
// log says it in the page's words. A line with none of these words is the
// name of an item the run's own verb (the tab's) says.
const outcomes = [
  ['Failed: ', '✗ Failed '],
  ['Skipped: ', '⊘ Skipped '],
  ['Source kept: ', '⚠ Source kept '],
  ['Copied: ', 'Copied '],
  ['Moved: ', 'Moved ']
];

function outcomeOf(line) {
  for (const [word, logged] of outcomes) {
    if (line.startsWith(word)) return { rest: line.slice(word.length), logged };
  }
  return null;
}

// The stage an outcome line closes: the one whose key is the whole rest or,
// failing that, the longest key that begins it before a reason (": ") or a
// new name (" as "); a name may hold either.
function outcomeStageKey(stages, rest) {
  if (stages.has(rest)) return rest;
  let found = null;
  for (const key of stages.keys()) {
    const begins = rest.startsWith(`${key}: `) || rest.startsWith(`${key} as `);
    if (begins && (found === null || key.length > found.length)) found = key;
  }
  return found;
}

// A copy or move batch. A fast run's batch holds thousands of lines: the
// stages are worked on as one map, in order, and become a list once, and
// only the newest `keep` lines to log are written out: a new list and a new
// line for every entry would be most of the page's work during such a run,
// and garbage to collect while the copy goes on.
function copyBatch(stageEntries, entries, tab, keep) {
  const stages = new Map(stageEntries.map((s) => [s.key, s.phase]));
  let changed = false;
  const logged = [];
  for (const entry of entries) {
    const line = entry.filename;
    if (entry.total === 0) {
      const stage = splitStage(line);
      if (stage) {
        stages.set(stage.key, stage.phase);
        changed = true;
      }
      continue;
    }
    logged.push(entry);
    const outcome = outcomeOf(line);
    const key = outcome ? outcomeStageKey(stages, outcome.rest) : line;
    if (key !== null && stages.delete(key)) changed = true;
  }
  const verb = tab === 'move' ? 'Moved' : 'Copied';
  const logs = logged.slice(Math.max(0, logged.length - keep)).map(({ done, total, filename: line }) => {
    const outcome = outcomeOf(line);
    return counted(outcome ? `${outcome.logged}${outcome.rest}` : `${verb} ${line}`, done, total);
  });
  return { stageEntries: changed ? Array.from(stages, ([key, phase]) => ({ key, phase })) : stageEntries, logs };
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
// Answers the new bar and stage list and the lines to log, in order: of a
// copy or move, only the newest `keep`.
export function reduceBatch(state, entries, tab, keep = Infinity) {
  let progressPercent = state.progressPercent;
  if (state.lastWorkTotal === 0) {
    for (let i = entries.length - 1; i >= 0; i--) {
      if (entries[i].total > 0) {
        progressPercent = clampPercent(Math.round((entries[i].done / entries[i].total) * 100));
        break;
      }
    }
  }
  if (tab !== 'icloud') return { progressPercent, ...copyBatch(state.stageEntries, entries, tab, keep) };
  let stageEntries = state.stageEntries;
  const logs = [];
  for (const entry of entries) stageEntries = icloudLine(stageEntries, entry, logs);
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
