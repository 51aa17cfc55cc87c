// The help page's fixed texts. A text is a string or a list of parts, where a
// part { em } is set in italics and { strong } in semibold.

export const helpLinks = [
  { label: 'Overview', target: 'overview', tone: 'bg-chip text-ink' },
  { label: 'Copy', target: 'copy', tone: 'bg-accent-bg text-accent-text' },
  { label: 'Move', target: 'move', tone: 'bg-warn-bg-solid text-warn-strong' },
  { label: 'iCloud', target: 'icloud', tone: 'bg-info-bg text-info' },
  { label: 'Settings', target: 'settings', tone: 'bg-chip text-ink' },
  { label: 'During a Run', target: 'run', tone: 'bg-success-bg text-success-strong' }
];

export const helpSections = [
  {
    id: 'overview',
    heading: 'Overview',
    intro:
      'Vesk is a forensic-grade file transfer tool. Every file it copies or moves is hashed and verified, and its metadata — timestamps, permissions, ownership, and extended attributes — is preserved at the destination. Use the tabs at the top of the main window to switch between Copy, Move, and iCloud.',
    items: []
  },
  {
    id: 'copy',
    heading: 'Copy Tab',
    intro: 'Copies files and folders to a destination, leaving the originals untouched.',
    items: [
      {
        title: 'Add Folder / Add File',
        text: 'Add one or more local sources. Folders are copied recursively, preserving their internal structure under a folder of the same name at the destination.'
      },
      {
        title: 'Add URL',
        text: 'Add a remote file to download directly to the destination. You can optionally supply an expected hash (SHA-256, MD5, or BLAKE3) to verify the download against.'
      },
      {
        title: 'iCloud checkbox (per source)',
        text: [
          'Validates the copy against an Apple iCloud Production CSV. Vesk searches the source for a ',
          { em: '*-account-download-details.csv' },
          " file automatically; if none is found you can browse for one manually. When enabled, each file's hash is compared against Apple's own recorded hash at both the source and the destination, giving a full chain-of-custody result shown in the report and the results panel."
        ]
      },
      {
        title: 'Destination',
        text: "Where the sources are copied to. Created automatically if it doesn't exist."
      },
      {
        title: 'Save Report',
        text: 'Writes a plain-text file listing every file copied, its hashes, and its status. Defaults to a timestamped filename inside the destination folder.'
      }
    ],
    results:
      "Total Files is everything processed; Verified counts files whose destination hash matched the source (only shown when Hash Mode is Full); Failed is anything that copied but didn't verify, or errored outright; Skipped reflects your Conflict Mode setting. Meta Warnings flags files whose metadata couldn't be fully preserved (e.g. a permission that couldn't be set). When iCloud verification is active, an additional row shows Chain Verified, Transit Failures, files Not in CSV, and Missing Evidence (in the CSV but absent from the source)."
  },
  {
    id: 'move',
    heading: 'Move Tab',
    intro:
      "Works exactly like the Copy tab — same hashing, verification, and metadata preservation — but removes each source file once it has been safely and verifiably copied. Sources are local folders and files only; there's nothing to remove for a URL, so Move doesn't offer that option.",
    items: [
      {
        title: 'When a source file is deleted',
        text: "Only after it's confirmed good at the destination, following whatever Hash Mode is selected in Settings. In Full mode that means the source and destination hashes matched; in No Hash mode it means the copy operation itself reported success. A file is never deleted if it was only skipped (for example under Skip or Keep Newer conflict handling) without being verified."
      },
      {
        title: 'Empty folders',
        text: 'Once every file in a source folder has been moved out, the now-empty folder (and any of its now-empty subfolders) is removed too. Anything that failed to move keeps its containing folder in place.'
      }
    ],
    warning: [
      { strong: 'Stopping mid-move:' },
      ' if you stop a move partway through and choose to delete the files copied so far, Vesk shows an extra confirmation first. Some files may already have been permanently removed from their source before you stopped; deleting the destination copies of those files would destroy the only remaining copy. Choose "Keep Files" if you\'re unsure.'
    ]
  },
  {
    id: 'icloud',
    heading: 'iCloud Tab',
    intro:
      "Downloads and processes an entire Apple iCloud Production bundle from a single URL and GPG passphrase, rather than files you've already downloaded and decrypted yourself.",
    items: [
      {
        title: 'Bundle URL / GPG Passphrase',
        text: 'The link and decryption password Apple provided for the production.'
      },
      {
        title: 'What happens',
        text: [
          "Vesk downloads the bundle, decrypts it, extracts it, and locates the production CSV inside. It then downloads, decrypts, and unzips every file listed in the CSV (up to 8 at once), verifying each one's hash against Apple's recorded value as it goes. Extracted content is merged into the destination — identical duplicate files are silently skipped, and files with the same name but different content are kept side-by-side with a numbered suffix rather than overwritten. Each account's merged folder is then archived into a zip alongside the original folder, and the original encrypted/decrypted bundle files are moved into ",
          { em: 'Apple_Downloaded_GPGs' },
          ' and ',
          { em: 'Apple_GPG_Decrypted' },
          ' folders at the destination.'
        ]
      },
      {
        title: 'Resuming an interrupted run',
        text: 'If a production is stopped or crashes partway through, starting it again with the same URL and destination picks up where it left off rather than re-downloading everything: files already downloaded, decrypted, or extracted are detected and skipped.'
      }
    ],
    results:
      'Total Files, Hash Verified, Decrypted, File Name Conflicts (files kept side-by-side with a numbered suffix), and Failed.'
  },
  {
    id: 'settings',
    heading: 'Settings',
    intro:
      'Opened via the "Change" link above the Start button, or the Settings menu. Applies to the Copy and Move tabs (the iCloud tab always uses SHA-256 in Full hash mode).',
    items: [
      {
        title: 'Hash Algorithm',
        text: 'SHA-256 is the forensic standard and required for iCloud CSV verification. BLAKE3 is significantly faster on large datasets. MD5 is legacy-only and not collision-resistant.'
      },
      {
        title: 'Hash Mode',
        text: "Full hashes both the source and destination to confirm an exact, verified copy. No Hash skips hashing entirely for maximum speed when integrity verification isn't needed."
      },
      {
        title: 'If Destination File Exists',
        text: 'Skip leaves an existing destination file untouched with no comparison; Keep Both hashes both files and either silently drops an exact duplicate or keeps both under a numbered suffix; Keep Newer overwrites only if the incoming file has a newer modification time; Overwrite always replaces the destination unconditionally; Abort cancels the entire operation before anything is written if any conflict is found.'
      },
      {
        title: 'Speed',
        text: 'Full uses all available CPU resources for maximum throughput; Half balances performance with system responsiveness; Slow uses a single core with the lowest impact on other running processes.'
      }
    ]
  },
  {
    id: 'run',
    heading: 'During a Run',
    intro: '',
    items: [
      {
        title: 'Pause / Resume / Stop',
        text: "Pause finishes the file currently in progress and holds before starting the next one. Stop cancels the operation; you'll then be asked whether to keep or delete whatever was completed so far."
      },
      {
        title: 'In Progress',
        text: 'Shows files currently being copied, hashed, or verified, with live byte progress for large files.'
      },
      {
        title: 'Completed',
        text: 'A running log of finished files, most recent at the bottom.'
      }
    ]
  }
];

// The footer's first line: "Vesk", the version and the maker; an absent value
// counts as empty text.
export function footerTitle(info) {
  const text = (v) => (typeof v === 'string' ? v : '');
  return `Vesk ${text(info?.version)} — ${text(info?.company)}`;
}

export function footerCopyright(info) {
  return typeof info?.copyright === 'string' ? info.copyright : '';
}
