// The settings page's four sections. A text is either a string or a list of
// parts, where a part { em } is set in italics.

export const settingsSections = [
  {
    heading: 'Hash Algorithm',
    group: 'algorithm',
    field: 'algorithm',
    gap: 'tight',
    description:
      'The cryptographic algorithm used to fingerprint each file. SHA-256 is required for iCloud CSV verification and is the forensic standard. BLAKE3 is significantly faster on large datasets. MD5 is provided for legacy compatibility only and is not collision-resistant.',
    options: [
      { value: 'sha256', label: 'SHA-256', hint: 'Recommended — forensic standard, required for iCloud CSV mode' },
      { value: 'blake3', label: 'BLAKE3', hint: 'Fastest — modern algorithm, suitable for large datasets' },
      { value: 'md5', label: 'MD5', hint: 'Legacy — not collision-resistant, avoid for new work' }
    ]
  },
  {
    heading: 'Hash Mode',
    group: 'hashMode',
    field: 'hashMode',
    gap: 'tight',
    description:
      'Controls whether files are hashed during a copy. Full mode hashes both the source and the destination, confirming the data arrived intact and is an exact copy of the source file. No Hash skips hashing entirely for maximum speed when integrity verification is not needed.',
    options: [
      { value: 'full', label: 'Full', hint: 'Hash source + hash destination — verified chain of custody' },
      { value: 'no_hash', label: 'No Hash', hint: 'Skip hashing entirely — fastest, no integrity verification' }
    ]
  },
  {
    heading: 'If Destination File Exists',
    group: 'conflictMode',
    field: 'conflictMode',
    gap: 'loose',
    description:
      'Determines what happens when a file at the destination already has the same name as a file being copied.',
    options: [
      {
        value: 'skip',
        label: 'Skip',
        hint: 'If a file already exists at the destination, it is left untouched and the incoming file is skipped. No comparison is performed. Use this when you want to preserve whatever is already at the destination without overwriting or duplicating anything.'
      },
      {
        value: 'keep_both',
        label: 'Keep Both',
        hint: [
          'If a file already exists at the destination, Vesk hashes both the incoming and existing files. If they are identical, the incoming file is silently skipped — no duplicate is written. If they differ, the existing file is left in place and the incoming file is saved alongside it with a numbered suffix: ',
          { em: 'file (1).ext' },
          ', ',
          { em: 'file (2).ext' },
          ', and so on. No data is ever lost or overwritten. This is also the behavior used by the iCloud Production pipeline during its merge phase.'
        ]
      },
      {
        value: 'keep_newer',
        label: 'Keep Newer',
        hint: 'Compares the modification date of the incoming file against the file already at the destination. If the incoming file is newer, it overwrites the existing one. If the destination file is newer or the same age, the copy is skipped and recorded as "Skipped because the destination file is newer." Use this when you want the most recently modified version to win, without keeping redundant copies.'
      },
      {
        value: 'overwrite',
        label: 'Overwrite',
        hint: 'Always copies the incoming file to the destination regardless of what is already there. No comparison is performed — the existing file is replaced unconditionally.'
      },
      {
        value: 'abort',
        label: 'Abort',
        hint: 'Scans all destination paths before copying begins. If any file would conflict, the entire operation is cancelled before a single byte is written, leaving the destination untouched. Use this when the destination must remain pristine and conflicts indicate an error condition.'
      }
    ]
  },
  {
    heading: 'Speed',
    group: 'threadSpeed',
    field: 'threadSpeed',
    gap: 'tight',
    description:
      'Controls how much computer resources that Vesk can use. Full uses all available resources for maximum throughput. Half balances performance with system responsiveness, keeping the machine usable during long jobs. Slow uses a single core and has the lowest impact on other running processes.',
    options: [
      { value: 'full', label: 'Full', hint: 'All Resources — maximum throughput' },
      { value: 'half', label: 'Half', hint: 'Half of all Resources — balanced performance and responsiveness' },
      { value: 'slow', label: 'Slow', hint: 'Minimal Resources — minimal system impact, lowest throughput' }
    ]
  }
];
