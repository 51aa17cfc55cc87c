import { describe, expect, test } from 'vitest';
import { formatSize, shortenGpgName } from '$lib/format.js';

describe('formatSize', () => {
  test.each([
    [0, '0 bytes'],
    [1, '1 bytes'],
    [1023, '1023 bytes'],
    [1024, '1.00 KB'],
    [1536, '1.50 KB'],
    [1048575, '1024.00 KB'],
    [1048576, '1.00 MB'],
    [1572864, '1.50 MB'],
    [1073741823, '1024.00 MB'],
    [1073741824, '1.00 GB'],
    [5 * 1073741824 + 536870912, '5.50 GB'],
    [1024 * 1073741824, '1024.00 GB']
  ])('%d -> %s', (n, text) => {
    expect(formatSize(n)).toBe(text);
  });
});

describe('shortenGpgName', () => {
  test.each([
    ['photos.zip.gpg', 'photos.zip.gpg'],
    ['photos.zip.gpg?token=abc', 'photos.zip.gpg'],
    ['a.gpg.b.gpg', 'a.gpg'],
    ['a.gpgx', 'a.gpg'],
    ['notes.txt', 'notes.txt'],
    ['archive.GPG', 'archive.GPG'],
    ['', '']
  ])('%s -> %s', (name, short) => {
    expect(shortenGpgName(name)).toBe(short);
  });
});
