// The settings page's state: the four run options, loaded once and then
// saved whole, and announced to every window, after the load and after each
// change.
import * as ipc from '$lib/ipc.js';

export class SettingsPage {
  algorithm = $state('sha256');
  hashMode = $state('full');
  conflictMode = $state('skip');
  threadSpeed = $state('full');
  settingsLoaded = $state(false);
  darkTheme = $state(false);

  // The record as the store and the other windows know it. Reading it tracks
  // exactly the four options.
  get record() {
    return {
      algorithm: this.algorithm,
      hash_mode: this.hashMode,
      conflict_mode: this.conflictMode,
      thread_speed: this.threadSpeed
    };
  }

  // A failed load keeps the values shown, so the save that follows replaces
  // a damaged file with them.
  async load() {
    try {
      const s = await ipc.loadSettings();
      if (s && typeof s === 'object') {
        this.algorithm = s.algorithm;
        this.hashMode = s.hash_mode;
        this.conflictMode = s.conflict_mode;
        this.threadSpeed = s.thread_speed;
      }
    } catch {
      // Nothing is shown.
    }
    this.settingsLoaded = true;
  }

  // Neither call is awaited: each carries the whole record, and a later
  // change may start before an earlier save has answered.
  static save(record) {
    ipc.saveSettings(record).catch(() => {});
    ipc.announceSettings(record).catch(() => {});
  }

  // The saving reaction; call inside a component so it lives as long as it.
  saveOnChange() {
    $effect(() => {
      if (!this.settingsLoaded) return;
      SettingsPage.save(this.record);
    });
  }
}
