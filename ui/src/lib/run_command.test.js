import { expect, test } from 'vitest';
import { buildRunCommand } from '$lib/run_command.js';
import { newCopySource } from '$lib/form.js';

const settings = { algorithm: 'blake3', hashMode: 'no_hash', conflictMode: 'keep_both', threadSpeed: 'half' };
const base = {
  tab: 'copy',
  sources: [],
  moveSources: [],
  icloudUrl: '',
  icloudPassword: '',
  destination: '/dest',
  reportEnabled: false,
  reportPath: '',
  ...settings
};
const path = (p, extra = {}) => ({ ...newCopySource('path', p), ...extra });
const url = (p, extra = {}) => ({ ...newCopySource('url', p), ...extra });

test.each([
  [
    'copy: paths and URLs in list order, URL untrimmed, hashes trimmed',
    {
      sources: [
        path('/ev/a'),
        url(' https://h/x.zip ', { hashAlgorithm: 'md5', hashValue: '  ABCD  ' }),
        url('https://h/y.zip', { hashValue: '   ' })
      ]
    },
    {
      command: 'run_forensic_copy',
      args: {
        sources: ['/ev/a', ' https://h/x.zip ', 'https://h/y.zip'],
        destination: '/dest',
        algorithm: 'blake3',
        hashMode: 'no_hash',
        conflictMode: 'keep_both',
        threadSpeed: 'half',
        icloudCsvPaths: [null, null, null],
        sourceHashes: [null, { algorithm: 'md5', value: 'ABCD' }, null],
        reportEnabled: false,
        reportPath: null,
        moveFiles: false
      }
    }
  ],
  [
    'copy: an iCloud entry forces SHA-256 and full hashing; CSV only where ticked and found',
    {
      sources: [
        path('/ev/a', { icloudEnabled: true, csvPath: '/ev/a/x-account-download-details.csv' }),
        path('/ev/b', { icloudEnabled: false, csvPath: '/ev/b/old.csv' }),
        path('/ev/c', { icloudEnabled: true, csvPath: '' })
      ],
      reportEnabled: true,
      reportPath: '/r.txt'
    },
    {
      command: 'run_forensic_copy',
      args: {
        sources: ['/ev/a', '/ev/b', '/ev/c'],
        destination: '/dest',
        algorithm: 'sha256',
        hashMode: 'full',
        conflictMode: 'keep_both',
        threadSpeed: 'half',
        icloudCsvPaths: ['/ev/a/x-account-download-details.csv', null, null],
        sourceHashes: [null, null, null],
        reportEnabled: true,
        reportPath: '/r.txt',
        moveFiles: false
      }
    }
  ],
  [
    'move: the move sources, nulls for CSVs and hashes, moveFiles',
    { tab: 'move', sources: [path('/not-sent')], moveSources: ['/m1', '/m2'], reportEnabled: true },
    {
      command: 'run_forensic_copy',
      args: {
        sources: ['/m1', '/m2'],
        destination: '/dest',
        algorithm: 'blake3',
        hashMode: 'no_hash',
        conflictMode: 'keep_both',
        threadSpeed: 'half',
        icloudCsvPaths: [null, null],
        sourceHashes: [null, null],
        reportEnabled: true,
        reportPath: null,
        moveFiles: true
      }
    }
  ],
  [
    'icloud: URL trimmed, passphrase as typed, report path only when ticked',
    {
      tab: 'icloud',
      icloudUrl: '  https://h/bundle.gpg\n',
      icloudPassword: ' secret ',
      reportEnabled: false,
      reportPath: '/r.txt'
    },
    {
      command: 'run_icloud_production_cmd',
      args: {
        gpgUrl: 'https://h/bundle.gpg',
        gpgPassword: ' secret ',
        destination: '/dest',
        threadSpeed: 'half',
        reportPath: null
      }
    }
  ]
])('%s', (_, extra, expected) => {
  const built = buildRunCommand({ ...base, ...extra });
  expect(built).toEqual(expected);
  // Argument order is the order the back end reads them in.
  expect(Object.keys(built.args)).toEqual(Object.keys(expected.args));
});

test('a job identifier resumes that job whatever the form holds', () => {
  expect(buildRunCommand({ ...base, tab: 'move' }, '20260203-090500-ab12')).toEqual({
    command: 'resume_copy_job',
    args: { jobId: '20260203-090500-ab12' }
  });
});
