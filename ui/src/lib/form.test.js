import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import {
  browsedReportPath,
  canAddCopySource,
  canAddMoveSource,
  canStart,
  defaultReportPath,
  emptyRowHint,
  formFingerprint,
  labelOf,
  algorithmLabels,
  conflictModeLabels,
  missingProductionText,
  missingSourcesText,
  newCopySource,
  pickedPaths,
  reportPathAfterToggle,
  reportPathAfterFormChange,
  reportPathForNewRun,
  reportTimestamp,
  startValidationError,
  clipboardPaste
} from '$lib/form.js';

const path = (p, extra = {}) => ({ ...newCopySource('path', p), ...extra });
const url = (p, extra = {}) => ({ ...newCopySource('url', p), ...extra });

function form(extra = {}) {
  return {
    tab: 'copy',
    sources: [],
    moveSources: [],
    icloudUrl: '',
    icloudPassword: '',
    destination: '',
    reportEnabled: false,
    reportPath: '',
    algorithm: 'sha256',
    hashMode: 'full',
    conflictMode: 'skip',
    threadSpeed: 'full',
    ...extra
  };
}

describe('adding sources', () => {
  test.each([
    ['new path', [path('/a')], '/b', true],
    ['exact duplicate', [path('/a')], '/a', false],
    ['other letter case', [path('/a/Evidence')], '/a/evidence', true],
    ['trailing separator', [path('/a/ev')], '/a/ev/', true],
    ['equals a URL entry', [url('https://x/y.zip')], 'https://x/y.zip', false],
    ['empty text', [], '', false]
  ])('copy: %s', (_, sources, p, ok) => {
    expect(canAddCopySource(sources, p)).toBe(ok);
  });

  test.each([
    [['/a'], '/a', false],
    [['/a'], '/A', true],
    [[], '', false]
  ])('move: %j + %s', (list, p, ok) => {
    expect(canAddMoveSource(list, p)).toBe(ok);
  });

  test.each([
    [null, []],
    [undefined, []],
    ['/one', ['/one']],
    [['/a', '/b'], ['/a', '/b']],
    [42, []],
    [{ path: '/a' }, []]
  ])('picker answer %j', (answer, paths) => {
    expect(pickedPaths(answer)).toEqual(paths);
  });
});

describe('report path', () => {
  // A zone with a quarter-hour offset, so that a UTC-based stamp cannot pass.
  let savedTz;
  beforeAll(() => {
    savedTz = process.env.TZ;
    process.env.TZ = 'Asia/Kathmandu';
  });
  afterAll(() => {
    process.env.TZ = savedTz;
  });

  test('the time stamp is local time to the minute', () => {
    // 2026-02-03 09:05 in Kathmandu (UTC+05:45).
    const date = new Date(Date.UTC(2026, 1, 3, 3, 20, 59));
    expect(reportTimestamp(date)).toBe('202602030905');
  });

  test.each([
    ['copy', 'D:\\out', 'D:\\out/forensic_report_202602030905.txt'],
    ['move', 'D:\\out', 'D:\\out/move_forensic_report_202602030905.txt'],
    ['icloud', '/data/', '/data//icloud_download_forensic_report_202602030905.txt']
  ])('default on %s', (tab, dest, expected) => {
    const date = new Date(Date.UTC(2026, 1, 3, 3, 20));
    expect(defaultReportPath(tab, dest, date)).toBe(expected);
  });

  test('padded fields at the year end', () => {
    const date = new Date(Date.UTC(2026, 11, 31, 18, 14));
    expect(reportTimestamp(date)).toBe('202612312359');
  });

  test.each([
    ['copy', '/r', '/r/forensic_report.txt'],
    ['move', '/r', '/r/move_forensic_report.txt'],
    ['icloud', 'C:\\r', 'C:\\r/icloud_production_report.txt']
  ])('browsed on %s', (tab, folder, expected) => {
    expect(browsedReportPath(tab, folder)).toBe(expected);
  });

  const now = new Date(Date.UTC(2026, 1, 3, 3, 20));
  test.each([
    ['ticked with destination, no path', { destination: '/d' }, true, '/d/forensic_report_202602030905.txt'],
    ['ticked with empty destination', {}, true, ''],
    ['ticked again keeps the path', { destination: '/d', reportPath: '/x.txt' }, true, '/x.txt'],
    ['unticking keeps the path', { destination: '/d', reportEnabled: true, reportPath: '/x.txt' }, false, '/x.txt'],
    ['already ticked: no new path', { destination: '/d', reportEnabled: true }, true, ''],
    ['move tab prefix', { tab: 'move', destination: '/d' }, true, '/d/move_forensic_report_202602030905.txt']
  ])('toggle: %s', (_, extra, enabled, expected) => {
    expect(reportPathAfterToggle(form(extra), enabled, now)).toBe(expected);
  });

  // After the destination or the tab changed (the form already shows the
  // new values).
  const proposed = '/d/forensic_report_202602030905.txt';
  test.each([
    ['ticked: a fresh proposal replaces the old one', { destination: '/d', reportEnabled: true, reportPath: '/a/forensic_report_202602030800.txt' }, proposed],
    ['ticked before any destination', { destination: '/d', reportEnabled: true }, proposed],
    ['unticked with an earlier proposal', { destination: '/d', reportPath: '/a/forensic_report_202602030800.txt' }, proposed],
    ['never ticked: still no path', { destination: '/d' }, ''],
    ['tab changed: the prefix follows', { tab: 'icloud', destination: '/d', reportEnabled: true, reportPath: proposed }, '/d/icloud_download_forensic_report_202602030905.txt'],
    ['destination cleared: no proposal', { reportEnabled: true, reportPath: proposed }, ''],
    ['typed or browsed path stays', { destination: '/d', reportEnabled: true, reportPath: '/mine.txt', reportPathOwn: true }, '/mine.txt'],
    ['own path stays without a destination', { reportEnabled: true, reportPath: '/mine.txt', reportPathOwn: true }, '/mine.txt']
  ])('form change: %s', (_, extra, expected) => {
    expect(reportPathAfterFormChange(form(extra), now)).toBe(expected);
  });

  // The path a new run is started with, after earlier runs used `used`.
  const earlier = '/d/forensic_report_202602030800.txt';
  const ticked = { destination: '/d', reportEnabled: true };
  test.each([
    ['a proposal no run used stays', { ...ticked, reportPath: earlier }, [], earlier],
    ['a used proposal gets a fresh default', { ...ticked, reportPath: earlier }, [earlier], proposed],
    ['used within the same minute: numbered', { ...ticked, reportPath: proposed }, [proposed], '/d/forensic_report_202602030905_2.txt'],
    ['numbered past every used one', { ...ticked, reportPath: proposed }, [proposed, '/d/forensic_report_202602030905_2.txt'], '/d/forensic_report_202602030905_3.txt'],
    ['the tab gives the prefix', { ...ticked, tab: 'icloud', reportPath: earlier }, [earlier], '/d/icloud_download_forensic_report_202602030905.txt'],
    ['a typed or browsed path stays', { ...ticked, reportPath: earlier, reportPathOwn: true }, [earlier], earlier],
    ['unticked: no report, the path stays', { destination: '/d', reportPath: earlier }, [earlier], earlier]
  ])('new run: %s', (_, extra, used, expected) => {
    expect(reportPathForNewRun(form(extra), new Set(used), now)).toBe(expected);
  });
});

describe('start rule', () => {
  test.each([
    ['copy: nothing', {}, false],
    ['copy: source, no destination', { sources: [path('/a')] }, false],
    ['copy: source and destination', { sources: [path('/a')], destination: '/d' }, true],
    ['copy: blank destination counts', { sources: [path('/a')], destination: '  ' }, true],
    ['copy: ticked entry searching', { sources: [path('/a', { icloudEnabled: true, csvSearching: true })], destination: '/d' }, false],
    ['copy: ticked entry without CSV', { sources: [path('/a', { icloudEnabled: true, csvStatus: 'not_found' })], destination: '/d' }, false],
    ['copy: ticked entry with CSV', { sources: [path('/a', { icloudEnabled: true, csvPath: '/a/x.csv' })], destination: '/d' }, true],
    ['copy: unticked entry with no CSV', { sources: [path('/a', { csvStatus: 'not_found' })], destination: '/d' }, true],
    ['copy: URL of blanks', { sources: [url('   ')], destination: '/d' }, false],
    ['copy: empty URL', { sources: [path('/a'), url('')], destination: '/d' }, false],
    ['copy: URL with blanks around', { sources: [url(' https://x/y ')], destination: '/d' }, true],
    ['move: nothing', { tab: 'move' }, false],
    ['move: sources only', { tab: 'move', moveSources: ['/a'] }, false],
    ['move: sources and destination', { tab: 'move', moveSources: ['/a'], destination: '/d' }, true],
    ['move: copy sources do not count', { tab: 'move', sources: [path('/a')], destination: '/d' }, false],
    ['icloud: all given', { tab: 'icloud', icloudUrl: 'https://x/b.gpg', icloudPassword: 'p', destination: '/d' }, true],
    ['icloud: URL of blanks', { tab: 'icloud', icloudUrl: '  ', icloudPassword: 'p', destination: '/d' }, false],
    ['icloud: no passphrase', { tab: 'icloud', icloudUrl: 'https://x', destination: '/d' }, false],
    ['icloud: blank passphrase counts', { tab: 'icloud', icloudUrl: 'https://x', icloudPassword: ' ', destination: '/d' }, true],
    ['icloud: no destination', { tab: 'icloud', icloudUrl: 'https://x', icloudPassword: 'p' }, false],
    ['copy: Save Report ticked without a path', { sources: [path('/a')], destination: '/d', reportEnabled: true }, false],
    ['copy: Save Report ticked with a path', { sources: [path('/a')], destination: '/d', reportEnabled: true, reportPath: '/r.txt' }, true],
    ['move: Save Report ticked without a path', { tab: 'move', moveSources: ['/a'], destination: '/d', reportEnabled: true }, false],
    ['icloud: Save Report ticked without a path', { tab: 'icloud', icloudUrl: 'u', icloudPassword: 'p', destination: '/d', reportEnabled: true }, false],
    ['copy: unticked with no path', { sources: [path('/a')], destination: '/d', reportPath: '' }, true]
  ])('%s', (_, extra, ok) => {
    expect(canStart(form(extra))).toBe(ok);
  });

  test.each([
    ['copy empty', {}, missingSourcesText],
    ['copy no destination', { sources: [path('/a')] }, missingSourcesText],
    // The narrower check: a ticked entry without CSV passes it.
    ['copy CSV missing', { sources: [path('/a', { icloudEnabled: true })], destination: '/d' }, ''],
    ['move no sources', { tab: 'move', destination: '/d' }, missingSourcesText],
    ['move fine', { tab: 'move', moveSources: ['/a'], destination: '/d' }, ''],
    ['icloud blank URL', { tab: 'icloud', icloudUrl: ' ', icloudPassword: 'p', destination: '/d' }, missingProductionText],
    ['icloud fine', { tab: 'icloud', icloudUrl: 'u', icloudPassword: 'p', destination: '/d' }, '']
  ])('validation: %s', (_, extra, message) => {
    expect(startValidationError(form(extra))).toBe(message);
  });

  // Which rows hold Start back, and what is said next to it: an empty URL
  // row may be out of sight in the list, so Start names it.
  const one = 'A URL row is empty: enter its URL or remove the row.';
  test.each([
    ['a path row', [path('/a')], true, ''],
    ['a filled URL row', [url('https://x/y.zip')], true, ''],
    ['an empty URL row', [path('/a'), url('')], false, one],
    ['a URL row of blanks', [url(' \t ')], false, one],
    ['three empty URL rows among filled ones', [url(''), url('https://x/1'), url(' '), url('')], false,
      '3 URL rows are empty: enter their URLs or remove the rows.'],
    // The row says why itself: "CSV not found", with a browse link.
    ['a ticked row without a CSV', [path('/a', { icloudEnabled: true, csvStatus: 'not_found' })], false, '']
  ])('rows: %s', (_, sources, ok, hint) => {
    const f = form({ sources, destination: '/d' });
    expect(canStart(f)).toBe(ok);
    expect(emptyRowHint(f)).toBe(hint);
  });

  test.each([
    ['copy without a destination', form({ sources: [url('')] }), 'A URL row is empty: enter its URL or remove the row.'],
    ['move: the copy rows are not its own', form({ tab: 'move', sources: [url('')], moveSources: ['/a'], destination: '/d' }), ''],
    ['icloud: the copy rows are not its own', form({ tab: 'icloud', sources: [url('')] }), '']
  ])('hint by tab: %s', (_, f, hint) => {
    expect(emptyRowHint(f)).toBe(hint);
  });
});

describe('fingerprint', () => {
  test('twelve keys in order, entries as six-element arrays', () => {
    const f = form({ sources: [path('/a', { csvSearching: true, csvStatus: 'found' })] });
    expect(formFingerprint(f)).toBe(
      '{"tab":"copy","sources":[["path","/a",false,"","sha256",""]],"moveSources":[],"icloudUrl":"",' +
        '"icloudPassword":"","destination":"","reportEnabled":false,"reportPath":"","algorithm":"sha256",' +
        '"hashMode":"full","conflictMode":"skip","threadSpeed":"full"}'
    );
  });

  test('search state is not part of it; every form key is', () => {
    const base = form({ sources: [path('/a')] });
    const same = form({ sources: [path('/a', { csvSearching: true, csvStatus: 'not_found' })] });
    expect(formFingerprint(same)).toBe(formFingerprint(base));
    for (const [key, value] of [
      ['tab', 'move'],
      ['moveSources', ['/m']],
      ['icloudUrl', 'u'],
      ['icloudPassword', 'p'],
      ['destination', '/d'],
      ['reportEnabled', true],
      ['reportPath', '/r'],
      ['algorithm', 'md5'],
      ['hashMode', 'no_hash'],
      ['conflictMode', 'abort'],
      ['threadSpeed', 'slow']
    ]) {
      expect(formFingerprint({ ...base, [key]: value }), key).not.toBe(formFingerprint(base));
    }
  });
});

test.each([
  [algorithmLabels, 'blake3', 'BLAKE3'],
  [algorithmLabels, 'SHA-1', 'SHA-1'],
  [algorithmLabels, undefined, ''],
  [algorithmLabels, 'toString', 'toString'],
  [conflictModeLabels, 'keep_newer', 'Keep Newer']
])('label of %s', (table, value, label) => {
  expect(labelOf(table, value)).toBe(label);
});

test.each([
  [{ paths: ['/a', '/b'], refused: [] }, ['/a', '/b'], ''],
  [{ paths: ['/a'], refused: ['x cannot be read'] }, ['/a'], 'One clipboard entry was not added: x cannot be read.'],
  [{ paths: [], refused: ['x bad', 'y bad'] }, [], '2 clipboard entries were not added: x bad; y bad.'],
  [null, [], '']
])('clipboard answer %j', (answer, paths, message) => {
  expect(clipboardPaste(answer)).toEqual({ paths, message });
});
