// Decryption of passphrase-protected OpenPGP messages (the production
// bundle and every production file) into new files, through librnp with no
// keyrings: only messages encrypted with a passphrase can be opened. The
// plaintext is streamed into a temporary file beside the output, created on
// the first decrypted byte and renamed onto the output once the message has
// been read to its end and its integrity checked; on any failure it is
// deleted, so an output file always holds a whole plaintext, and the
// plaintext is on stable storage before it takes the output's name. Each call owns
// everything it uses; calls on different files may run on several threads
// at once.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "fsops/partial_file.h"
#include "icloudproduction/passphrase.h"
#include "platform/file_system.h"

namespace vesk::icloudproduction {

// The name of the decrypted file of the encrypted file `encrypted_name`:
// the name without ".gpg" when it ends with ".gpg" (exact case) and has
// more before it, else the name followed by ".zip" ("case.zip.gpg" ->
// "case.zip", "bundle" -> "bundle.zip"), so that decryption never writes
// the file it reads.
std::string decrypted_file_name(std::string_view encrypted_name);

// Decrypts the OpenPGP message at `input` with `passphrase` into `output`,
// replacing a file of that name once the plaintext is complete. The
// passphrase is tried on each password-encrypted session key in message
// order; signatures are neither required nor checked. Only integrity
// protected data (a modification detection code, or AEAD) is accepted: a
// message without it is refused before any plaintext is written. Errors,
// all Decrypt: the system's error text when the input cannot be opened or
// read or the output cannot be written or renamed; "Decryption failed:
// incorrect passphrase" when no session key opens with the passphrase (also
// for a message encrypted only to public keys); "Decryption refused: the
// message is not integrity protected, so a change to it could not be
// detected" (also for data that was never encrypted); "Decryption failed:
// the message was altered or damaged (integrity check failed)" when the
// opened data is changed, cut short or broken; librnp's text for anything
// else (not OpenPGP). The passphrase appears in no error text.
// The temporary's path is recorded in `temporaries`, when given, before it
// is created (its failure is an output error).
Result<void> decrypt_gpg_file(platform::FileSystem& fs, const std::filesystem::path& input,
                              const std::filesystem::path& output, const Passphrase& passphrase,
                              fsops::TemporaryLog* temporaries = nullptr);

}  // namespace vesk::icloudproduction
