// The back end's command and event names, and the few calls the pages make
// outside a run. Nothing else in the front end spells a command or event name.
import * as shell from '$lib/shell.js';

export const Command = Object.freeze({
  appInfo: 'app_info',
  eulaStatus: 'eula_status',
  acceptEula: 'accept_eula',
  loadSettings: 'load_settings',
  saveSettings: 'save_settings',
  openSettingsWindow: 'open_settings_window',
  readClipboardPaths: 'read_clipboard_paths',
  findIcloudCsv: 'find_icloud_csv',
  listCopyJobs: 'list_copy_jobs',
  runForensicCopy: 'run_forensic_copy',
  resumeCopyJob: 'resume_copy_job',
  discardCopyJob: 'discard_copy_job',
  deleteJobOutput: 'delete_job_output',
  pauseCopy: 'pause_copy',
  resumeCopy: 'resume_copy',
  stopCopy: 'stop_copy',
  runIcloudProduction: 'run_icloud_production_cmd'
});

export const Event = Object.freeze({
  appLaunched: 'app-launched',
  settingsChanged: 'settings-changed',
  fileProgress: 'file-progress',
  copyProgressBatch: 'copy-progress-batch',
  copyWork: 'copy-work',
  copyComplete: 'copy-complete',
  productionComplete: 'production-complete'
});

export const appInfo = () => shell.invoke(Command.appInfo);
export const loadSettings = () => shell.invoke(Command.loadSettings);
export const saveSettings = (settings) => shell.invoke(Command.saveSettings, { settings });
export const announceSettings = (settings) => shell.emit(Event.settingsChanged, settings);
export const onSettingsChanged = (handler) =>
  shell.listen(Event.settingsChanged, (e) => handler(e.payload));
export const onceAppLaunched = (handler) => shell.once(Event.appLaunched, (e) => handler(e.payload));
export const openSettingsWindow = () => shell.invoke(Command.openSettingsWindow);
export const readClipboardPaths = () => shell.invoke(Command.readClipboardPaths);
export const findIcloudCsv = (path) => shell.invoke(Command.findIcloudCsv, { sources: [path] });
