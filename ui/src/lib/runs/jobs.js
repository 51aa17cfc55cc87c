// The stopped-run prompt's and the unfinished-job banner's texts, and the
// form a job from the banner is resumed into. Plain functions over the back
// end's job records; a null field shows as empty text.

import { newCopySource } from '$lib/form.js';

const text = (v) => (v === null || v === undefined ? '' : String(v));
const isText = (v) => typeof v === 'string' && v !== '';

// A finished run that left failed files asks for a retry, not a resume.
export function isRetry(job) {
  return job?.last_status === 'completed';
}

export function bannerView(job) {
  const kind = job.move_files ? 'move' : 'copy';
  const retry = isRetry(job);
  const sources = Array.isArray(job.sources) ? job.sources : [];
  let where = text(sources[0]);
  if (sources.length > 1) where += ` (+${sources.length - 1} more)`;
  where += ` → ${text(job.destination)}`;
  return {
    title: retry
      ? `${text(job.failed_files)} file(s) failed in your last ${kind}`
      : `Unfinished ${kind} from ${text(job.created_at)}`,
    where,
    doneLine: `${text(job.done_files)} file(s) already copied and verified${retry ? '' : ' will be kept'}. `,
    lastError: isText(job.last_error) ? job.last_error : '',
    // Where a report of the job that a cut had set aside was kept, when its
    // path was taken: only the listing after the application started says it.
    reportNote: isText(job.report_note) ? job.report_note : '',
    action: retry ? 'Retry Failed Files' : 'Resume'
  };
}

// The form a job is rebuilt into (the banner's Resume and Retry Failed
// Files): its tab, destination and sources, each source with the expected
// hash and the Apple CSV the job kept for it, and its report settings, so
// that a later Start from the form asks for everything the job asked for.
// The other tab's list is left alone.
export function resumeForm(job) {
  const sources = Array.isArray(job.sources) ? job.sources.map(text) : [];
  const hashes = Array.isArray(job.source_hashes) ? job.source_hashes : [];
  const csvs = Array.isArray(job.icloud_csv_paths) ? job.icloud_csv_paths : [];
  const report = { enabled: job.report_enabled === true, path: isText(job.report_path) ? job.report_path : '' };
  const destination = text(job.destination);
  if (job.move_files) return { tab: 'move', destination, moveSources: [...sources], report };
  return {
    tab: 'copy',
    destination,
    sources: sources.map((s, i) => {
      const source = newCopySource(s.startsWith('http://') || s.startsWith('https://') ? 'url' : 'path', s);
      const hash = hashes[i];
      if (source.type === 'url' && hash && isText(hash.algorithm) && isText(hash.value)) {
        source.hashAlgorithm = hash.algorithm;
        source.hashValue = hash.value;
      }
      if (source.type === 'path' && isText(csvs[i])) {
        source.icloudEnabled = true;
        source.csvPath = csvs[i];
        source.csvStatus = 'found';
      }
      return source;
    }),
    report
  };
}

// What "Yes, Delete Anyway" will keep, and why, said before the click. The
// back end never deletes a moved file whose source is gone.
export const moveDeleteWarning =
  'Files this move already took from their source (verified at the destination, then removed from the ' +
  'source) will be kept: they are the only copy left, so Vesk does not delete them, nor the report that ' +
  'records their verification. Every other file this run copied and the folders Vesk created for them will ' +
  'be deleted, and the report too when no moved file is kept. This cannot be undone.';

// The paths the back end kept on purpose as the only copy of a moved file:
// listed among the failures, but no retry would delete them, nor should it.
function keptOnlyCopies(r) {
  return new Set(Array.isArray(r.kept_only_copies) ? r.kept_only_copies.map(text) : []);
}

// One line for what was deleted and what was kept.
export function deletedLogLine(r) {
  let line = `Deleted ${text(r.deleted_files)} copied file(s)`;
  if (r.removed_folders > 0) line += ` and ${r.removed_folders} folder(s) Vesk created`;
  line += r.report_deleted === true ? ', and the report.' : '.';
  const kept = keptOnlyCopies(r).size;
  if (kept > 0) line += ` Kept ${kept} moved file(s) whose source is gone: they are the only copy left.`;
  if (typeof r.report_kept === 'string') {
    // A reason ("kept: ..."), then perhaps where a report set aside was kept,
    // which is a sentence of its own.
    const kept = text(r.report_kept);
    line += kept.startsWith('kept: ') ? ` The report was kept: ${kept.slice('kept: '.length)}` : ` ${kept}`;
    if (!line.endsWith('.')) line += '.';
  }
  const ignored = Array.isArray(r.ignored) ? r.ignored.length : 0;
  if (ignored > 0) {
    line += ` ${ignored} path(s) in the job's record lie outside what it could have written and were left alone, e.g. ${text(r.ignored[0])}.`;
  }
  return line;
}

// The message when some files of a deletion stayed against the user's wish,
// or '' when none did. The only copies kept on purpose are no failure. The
// kept job is the banner's next (its activity is the latest), and the banner
// offers no deletion: the message names the two buttons it has.
export function deleteFailureMessage(r) {
  const kept = keptOnlyCopies(r);
  const failed = (Array.isArray(r.failed) ? r.failed : []).filter(
    (f) => !kept.has(text(Array.isArray(f) ? f[0] : f))
  );
  if (failed.length === 0) return '';
  const [path, error] = Array.isArray(failed[0]) ? failed[0] : [failed[0], ''];
  return (
    `${failed.length} file(s) could not be deleted, e.g. ${text(path)}: ${text(error)}. ` +
    'The job was kept: the banner offers Resume to go on with it, or Dismiss to forget it and keep the files ' +
    'that are left.'
  );
}

export const noJobToDeleteText = 'There is no record of what this run copied, so nothing was deleted.';

export function stoppedPromptView(tab, hasJob) {
  const icloud = tab === 'icloud';
  return {
    message: icloud
      ? 'Vesk was stopped. The files downloaded so far have been kept. Start it again with the same bundle to pick up where it left off.'
      : 'Vesk was stopped. What would you like to do with the files copied so far?',
    moveWarning: tab === 'move',
    resume: hasJob && !icloud,
    keepLabel: icloud ? 'OK' : 'Keep Files',
    delete: !icloud
  };
}
