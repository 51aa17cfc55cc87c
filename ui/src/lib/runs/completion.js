// What the two completion events mean for the page: whether the run was
// stopped, the results to show (tagged with the kind of run they came from,
// so a tab switch never draws copy rows as production rows), the error, and
// the log lines, in order. Plain functions; the run lifecycle applies them.

export const ResultKind = Object.freeze({ copy: 'copy', production: 'production' });

const isText = (v) => typeof v === 'string' && v !== '';
const count = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// The error text of a completion, or the fixed fallback when it has none.
function errorOf(payload) {
  return isText(payload?.error) ? payload.error : 'Unknown error';
}

// copy-complete. Answers one of:
//   { kind: 'stopped', jobId }
//   { kind: 'finished', results, success, errorMessage, logs }
//   { kind: 'failed', errorMessage, logs }
export function copyCompletion(payload, tab) {
  if (payload?.stopped === true) {
    return { kind: 'stopped', jobId: isText(payload.job_id) ? payload.job_id : null };
  }
  const summary = payload?.results;
  if (!summary || typeof summary !== 'object') {
    const errorMessage = errorOf(payload);
    return { kind: 'failed', errorMessage, logs: [`Error: ${errorMessage}`] };
  }
  const logs = [];
  let errorMessage = '';
  if (payload.status === 'interrupted') {
    errorMessage = `Interrupted: ${payload.error ?? ''}`;
    logs.push(`✗ ${errorMessage}`);
    logs.push(`${count(summary.not_attempted_count)} file(s) were not attempted. Use Resume to finish the job.`);
  } else {
    logs.push(`Done! ${count(summary.total_files)} files processed.`);
  }
  if (isText(summary.report_note)) logs.push(`ℹ ${summary.report_note}`);
  if (isText(summary.records_note)) logs.push(`ℹ ${summary.records_note}`);
  if (isText(summary.report_error)) logs.push(`⚠ The report could not be written: ${summary.report_error}`);
  if (count(summary.skipped_count) > 0) logs.push(`⚠ ${summary.skipped_count} file(s) skipped.`);
  if (count(summary.failed_count) > 0) logs.push(`⚠ ${summary.failed_count} file(s) failed.`);
  if (count(summary.unverified_count) > 0) {
    logs.push(`⚠ ${summary.unverified_count} download(s) had no expected hash, so they were not verified.`);
  }
  if (count(summary.meta_warning_count) > 0) logs.push(`⚠ ${summary.meta_warning_count} metadata warning(s).`);
  if (Array.isArray(summary.dir_errors) && summary.dir_errors.length > 0) {
    logs.push(`⚠ ${summary.dir_errors.length} directory metadata warning(s).`);
  }
  if (tab === 'move' && count(summary.move_error_count) > 0) {
    logs.push(
      `⚠ ${summary.move_error_count} file(s) copied and verified but could not be removed from source.`
    );
  }
  return {
    kind: 'finished',
    success: payload.success === true,
    results: { kind: ResultKind.copy, summary },
    errorMessage,
    logs
  };
}

// production-complete. Answers one of:
//   { kind: 'stopped', jobId: null }
//   { kind: 'finished', results, success: true, errorMessage: '', logs }
//   { kind: 'failed', errorMessage, logs }
export function productionCompletion(payload) {
  if (payload?.stopped === true) return { kind: 'stopped', jobId: null };
  const summary = payload?.results;
  if (payload?.success !== true || !summary || typeof summary !== 'object') {
    const errorMessage = errorOf(payload);
    return { kind: 'failed', errorMessage, logs: [`Error: ${errorMessage}`] };
  }
  const logs = [`Done! ${count(summary.total)} files processed.`];
  if (count(summary.failed) > 0) logs.push(`${summary.failed} file(s) failed.`);
  if (count(summary.collision_count) > 0) logs.push(`${summary.collision_count} collision(s) skipped.`);
  if (Array.isArray(summary.zip_failures) && summary.zip_failures.length > 0) {
    logs.push(`${summary.zip_failures.length} account folder(s) failed to zip.`);
  }
  if (isText(summary.report_path)) logs.push(`Report saved: ${summary.report_path}`);
  return {
    kind: 'finished',
    success: true,
    results: { kind: ResultKind.production, summary },
    errorMessage: '',
    logs
  };
}
