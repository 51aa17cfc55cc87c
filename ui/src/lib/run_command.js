// The command, and its arguments, that starts the run the form describes.
import { Command } from '$lib/ipc.js';
import { isIcloudCsvMode, Tab } from '$lib/form.js';

function reportPathArg(form) {
  return form.reportEnabled && form.reportPath !== '' ? form.reportPath : null;
}

// With a job identifier: resume that job. Otherwise the tab's own command.
// The URL of a copy source is sent as typed; the production's bundle URL is
// sent trimmed and its passphrase unchanged.
export function buildRunCommand(form, jobId = null) {
  if (jobId !== null && jobId !== undefined) {
    return { command: Command.resumeCopyJob, args: { jobId } };
  }
  const reportPath = reportPathArg(form);
  if (form.tab === Tab.icloud) {
    return {
      command: Command.runIcloudProduction,
      args: {
        gpgUrl: form.icloudUrl.trim(),
        gpgPassword: form.icloudPassword,
        destination: form.destination,
        threadSpeed: form.threadSpeed,
        reportPath
      }
    };
  }
  if (form.tab === Tab.move) {
    const nulls = form.moveSources.map(() => null);
    return {
      command: Command.runForensicCopy,
      args: {
        sources: [...form.moveSources],
        destination: form.destination,
        algorithm: form.algorithm,
        hashMode: form.hashMode,
        conflictMode: form.conflictMode,
        threadSpeed: form.threadSpeed,
        icloudCsvPaths: nulls,
        sourceHashes: [...nulls],
        reportEnabled: form.reportEnabled,
        reportPath,
        moveFiles: true
      }
    };
  }
  const csvMode = isIcloudCsvMode(form.sources);
  return {
    command: Command.runForensicCopy,
    args: {
      sources: form.sources.map((s) => s.path),
      destination: form.destination,
      algorithm: csvMode ? 'sha256' : form.algorithm,
      hashMode: csvMode ? 'full' : form.hashMode,
      conflictMode: form.conflictMode,
      threadSpeed: form.threadSpeed,
      icloudCsvPaths: form.sources.map((s) =>
        s.icloudEnabled && s.csvPath !== '' ? s.csvPath : null
      ),
      sourceHashes: form.sources.map((s) =>
        s.type === 'url' && s.hashValue.trim() !== ''
          ? { algorithm: s.hashAlgorithm, value: s.hashValue.trim() }
          : null
      ),
      reportEnabled: form.reportEnabled,
      reportPath,
      moveFiles: false
    }
  };
}
