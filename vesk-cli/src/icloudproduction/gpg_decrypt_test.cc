/*
 * Tests decrypt_gpg_file and decrypted_file_name against messages made by the gpg command line,
 * using a throw-away home folder, and by librnp's own encryption calls. It also tests the
 * Passphrase and wipe_text helpers. Each fixture test encrypts a 200000-byte sample, decrypts it
 * into the same work folder, and checks both the bytes and the exact set of names left there, so a
 * leftover temporary or a partial output fails the test. Error texts are compared whole, with the
 * "Failed to decrypt GPG file: " prefix that engine_error_text puts before them.
 */
#include "icloudproduction/gpg_decrypt.h"

#include <gtest/gtest.h>
#include <rnp/rnp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "icloudproduction/zip_test_tools.h"
#include "testing/fault_injecting_file_system.h"
#include "testing/temp_dir.h"

namespace vesk::icloudproduction {
namespace {

namespace stdfs = std::filesystem;
using vesk::testing::read_file;
using vesk::testing::TempDir;
using vesk::testing::write_file;
using ziptest::run;
using ziptest::shell_quote;

// The same text goes into gpg's passphrase file in SetUp and is the default passphrase of decrypt,
// so every gpg-made message opens with it.
constexpr const char* kPassphrase = "correct horse battery staple";
const std::string kIncorrect = "Failed to decrypt GPG file: Decryption failed: incorrect passphrase";
const std::string kNotProtected =
    "Failed to decrypt GPG file: Decryption refused: the message is not integrity protected, so a change to it "
    "could not be detected";
const std::string kDamaged =
    "Failed to decrypt GPG file: Decryption failed: the message was altered or damaged (integrity check failed)";

platform::FileSystem& fs() { return platform::posix_file_system(); }

// The names are sorted so comparisons don't depend on directory order; a temporary left beside an
// output shows up as an extra name.
std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Messages made by gpg with a throw-away home folder, and by librnp's own FFI.
class GpgDecryptTest : public ::testing::Test {
 protected:
  // The chmod to 0700 keeps gpg from complaining about the permissions of its home folder.
  void SetUp() override {
    ::chmod(home_.path().c_str(), 0700);
    write_file(home_ / "pass", kPassphrase);
    write_file(work_ / "plain.bin", ziptest::sample_data(200000, 3));
  }
  // Kills the agent and any other daemons gpg started for this home folder, so none outlives the
  // temporary folder.
  void TearDown() override { run("gpgconf --homedir " + shell_quote(home_.path().string()) + " --kill all 2>/dev/null"); }

  // Builds a gpg command that never prompts: batch mode, loopback pinentry reading the passphrase
  // file, and no symmetric key cache, so each message uses the passphrase file afresh. Its stderr
  // is discarded.
  std::string gpg(const std::string& args) {
    return "gpg --homedir " + shell_quote(home_.path().string()) +
           " --batch --yes --quiet --no-symkey-cache --pinentry-mode loopback --passphrase-file " +
           shell_quote((home_ / "pass").string()) + " " + args + " 2>/dev/null";
  }
  std::string q(const char* name) { return shell_quote((work_ / name).string()); }

  Result<void> decrypt(const char* in, const char* out, const char* passphrase = kPassphrase) {
    return decrypt_gpg_file(fs(), work_ / in, work_ / out, Passphrase(passphrase));
  }

  TempDir home_;
  TempDir work_;
};

// Each pair overwrites m.gpg, and m.zip is removed after its checks, so every round's name check
// sees only the input, the output and the sample.
TEST_F(GpgDecryptTest, DecryptsGpgMessagesOfEveryCipherAndCompression) {
  const std::string plain = read_file(work_ / "plain.bin");
  const std::pair<const char*, const char*> cases[] = {
      {"AES256", "zlib"},  {"AES128", "zip"},     {"CAMELLIA256", "bzip2"},
      {"TWOFISH", "none"}, {"AES256", "bzip2"},   {"CAMELLIA128", "zip"},
  };
  for (const auto& [cipher, compression] : cases) {
    SCOPED_TRACE(std::string(cipher) + "/" + compression);
    // gpg calls "no compression" uncompressed, so "none" is mapped to that.
    ASSERT_EQ(run(gpg(std::string("--symmetric --cipher-algo ") + cipher + " --compress-algo " +
                      (std::string(compression) == "none" ? "uncompressed" : compression) + " -o " + q("m.gpg") +
                      " " + q("plain.bin"))),
              0);
    ASSERT_TRUE(decrypt("m.gpg", "m.zip").has_value());
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing two 200000-byte texts.
    EXPECT_TRUE(read_file(work_ / "m.zip") == plain);
    EXPECT_EQ(names_in(work_.path()), (std::vector<std::string>{"m.gpg", "m.zip", "plain.bin"}));
    stdfs::remove(work_ / "m.zip");
  }
  // An empty plaintext still gives its (empty) file; an armored message decrypts too.
  write_file(work_ / "empty", "");
  ASSERT_EQ(run(gpg("--symmetric --armor -o " + q("e.asc") + " " + q("empty"))), 0);
  ASSERT_TRUE(decrypt("e.asc", "e.out").has_value());
  EXPECT_EQ(read_file(work_ / "e.out"), "");
}

TEST_F(GpgDecryptTest, AWrongPassphraseFailsAndLeavesNoFile) {
  ASSERT_EQ(run(gpg("--symmetric -o " + q("m.gpg") + " " + q("plain.bin"))), 0);
  write_file(work_ / "old.zip", "earlier output");
  // This passphrase differs from the right one only in the case of its first letter, so the bytes
  // must be compared exactly. The empty passphrase next must fail too and leave old.zip as it was.
  auto r = decrypt("m.gpg", "m.zip", "Correct horse battery staple");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(engine_error_text(r.error()), kIncorrect);
  r = decrypt("m.gpg", "old.zip", "");
  EXPECT_EQ(engine_error_text(r.error()), kIncorrect);
  EXPECT_EQ(read_file(work_ / "old.zip"), "earlier output");
  EXPECT_EQ(names_in(work_.path()), (std::vector<std::string>{"m.gpg", "old.zip", "plain.bin"}));
  // A right passphrase replaces the earlier output only once it is whole.
  ASSERT_TRUE(decrypt("m.gpg", "old.zip").has_value());
  EXPECT_TRUE(read_file(work_ / "old.zip") == read_file(work_ / "plain.bin"));
}

TEST_F(GpgDecryptTest, PublicKeyMessagesFailAndSignedOnesDecrypt) {
  // Makes a key pair with an empty passphrase so gpg can encrypt to it without prompting. A
  // message encrypted only to that key has no password session key, so it gets the
  // incorrect-passphrase text.
  ASSERT_EQ(run(gpg("--passphrase '' --quick-gen-key 'Test <t@example.invalid>' future-default default never")), 0);
  ASSERT_EQ(run(gpg("--trust-model always --encrypt -r t@example.invalid -o " + q("pk.gpg") + " " + q("plain.bin"))), 0);
  auto r = decrypt("pk.gpg", "pk.zip");
  EXPECT_EQ(engine_error_text(r.error()), kIncorrect);
  EXPECT_FALSE(stdfs::exists(work_ / "pk.zip"));

  // The message is signed and password-encrypted; it decrypts even though decrypt_gpg_file is
  // given no key to check the signature with.
  ASSERT_EQ(run(gpg("--local-user t@example.invalid --sign --symmetric -o " + q("signed.gpg") + " " +
                    q("plain.bin"))),
            0);
  ASSERT_TRUE(decrypt("signed.gpg", "signed.zip").has_value());
  EXPECT_TRUE(read_file(work_ / "signed.zip") == read_file(work_ / "plain.bin"));
}

TEST_F(GpgDecryptTest, DamagedMessagesAndMissingFilesFailWithoutOutput) {
  // The message is uncompressed, and each of the three damaged copies made from it must give
  // kDamaged, not some other error. The cut copy drops its last 1000 bytes.
  ASSERT_EQ(run(gpg("--symmetric --compress-algo uncompressed -o " + q("m.gpg") + " " + q("plain.bin"))), 0);
  const std::string whole = read_file(work_ / "m.gpg");
  write_file(work_ / "cut.gpg", whole.substr(0, whole.size() - 1000));
  auto r = decrypt("cut.gpg", "cut.zip");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(engine_error_text(r.error()), kDamaged);
  std::string flipped = whole;
  // Flips the lowest bit of the middle byte; for a 200100-byte message that is byte 100050.
  flipped[whole.size() / 2] = static_cast<char>(flipped[whole.size() / 2] ^ 1);
  write_file(work_ / "flip.gpg", flipped);
  r = decrypt("flip.gpg", "flip.zip");
  EXPECT_EQ(engine_error_text(r.error()), kDamaged);
  // The modification detection code itself, at the very end.
  std::string last = whole;
  // Flips one bit of the final byte, which lies in the modification detection code.
  last.back() = static_cast<char>(last.back() ^ 0x40);
  write_file(work_ / "last.gpg", last);
  EXPECT_EQ(engine_error_text(decrypt("last.gpg", "last.zip").error()), kDamaged);
  stdfs::remove(work_ / "last.gpg");
  // The plain sample is not OpenPGP. Only the error kind is checked, because its text comes from
  // librnp.
  r = decrypt("plain.bin", "plain.zip");
  EXPECT_EQ(r.error().kind(), EngineError::Kind::Decrypt);
  r = decrypt("missing.gpg", "missing.zip");
  // A missing input gives the system's ENOENT text as a Decrypt error.
  EXPECT_EQ(r.error(), EngineError::decrypt(OsError{ENOENT}.text()));
  // None of the failures above left an output or a temporary behind.
  EXPECT_EQ(names_in(work_.path()), (std::vector<std::string>{"cut.gpg", "flip.gpg", "m.gpg", "plain.bin"}));

  // Every file write now fails with ENOSPC. The error must be the system's text, and the temporary
  // made for m.zip must be gone afterwards.
  vesk::testing::FaultInjectingFileSystem faulty(fs());
  faulty.fail(vesk::testing::FaultInjectingFileSystem::Op::FileWrite, ENOSPC);
  r = decrypt_gpg_file(faulty, work_ / "m.gpg", work_ / "m.zip", Passphrase(kPassphrase));
  EXPECT_EQ(r.error(), EngineError::decrypt(OsError{ENOSPC}.text()));
  EXPECT_EQ(names_in(work_.path()), (std::vector<std::string>{"cut.gpg", "flip.gpg", "m.gpg", "plain.bin"}));
}

// Messages without a modification detection code (as --rfc2440 makes them),
// whole, changed or cut short, and data that was never encrypted: refused
// before any plaintext is written, and an earlier output is left alone.
TEST_F(GpgDecryptTest, MessagesWithoutIntegrityProtectionAreRefused) {
  // The empty plaintext gets its own unprotected message, so refusal can't depend on there being
  // data to write.
  write_file(work_ / "empty", "");
  ASSERT_EQ(run(gpg("--rfc2440 --symmetric --cipher-algo AES256 -o " + q("old.gpg") + " " + q("plain.bin"))), 0);
  ASSERT_EQ(run(gpg("--rfc2440 --symmetric --cipher-algo AES256 --compress-algo uncompressed -o " + q("raw.gpg") +
                    " " + q("plain.bin"))),
            0);
  ASSERT_EQ(run(gpg("--rfc2440 --symmetric --cipher-algo AES256 -o " + q("empty.gpg") + " " + q("empty"))), 0);
  // --store makes a literal data packet that was never encrypted, and it must get the same refusal
  // text.
  ASSERT_EQ(run(gpg("--store -o " + q("stored.gpg") + " " + q("plain.bin"))), 0);
  const std::string old = read_file(work_ / "old.gpg");
  const std::string raw = read_file(work_ / "raw.gpg");
  std::string flipped = raw;
  flipped[raw.size() / 2] = static_cast<char>(flipped[raw.size() / 2] ^ 1);
  // The first case is compressed, and the next three start from the uncompressed message. The
  // flipped and cut copies check that refusal comes before any damage could be noticed.
  const std::pair<const char*, std::string> cases[] = {
      {"whole compressed", old},
      {"whole", raw},
      {"flipped", flipped},
      {"cut", raw.substr(0, raw.size() - 1000)},
      {"empty plaintext", read_file(work_ / "empty.gpg")},
      {"never encrypted", read_file(work_ / "stored.gpg")},
  };
  // out.zip must keep "earlier output" after every refused case.
  write_file(work_ / "out.zip", "earlier output");
  for (const auto& [label, bytes] : cases) {
    SCOPED_TRACE(label);
    write_file(work_ / "in.gpg", bytes);
    auto r = decrypt("in.gpg", "out.zip");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(engine_error_text(r.error()), kNotProtected);
    EXPECT_EQ(read_file(work_ / "out.zip"), "earlier output");
    EXPECT_EQ(names_in(work_.path()), (std::vector<std::string>{"empty", "empty.gpg", "in.gpg", "old.gpg",
                                                                  "out.zip", "plain.bin", "raw.gpg", "stored.gpg"}));
  }
}

// librnp's own encryption: two password-encrypted session keys, AEAD.
Result<void, std::string> rnp_encrypt(const stdfs::path& in, const stdfs::path& out, const char* aead) {
  // Each handle starts null, so the cleanup below destroys only those that were created, whichever
  // call fails.
  rnp_ffi_t ffi = nullptr;
  rnp_input_t input = nullptr;
  rnp_output_t output = nullptr;
  rnp_op_encrypt_t op = nullptr;
  std::string error;
  // The || chain stops at the first call that returns nonzero. The first password wraps its
  // session key with AES256, the second (kPassphrase) with AES128, so a kPassphrase decrypt must
  // pass over the first session key.
  if (rnp_ffi_create(&ffi, "GPG", "GPG") || rnp_input_from_path(&input, in.c_str()) ||
      rnp_output_to_path(&output, out.c_str()) || rnp_op_encrypt_create(&op, ffi, input, output) ||
      rnp_op_encrypt_add_password(op, "the first one", "SHA256", 0, "AES256") ||
      rnp_op_encrypt_add_password(op, kPassphrase, "SHA256", 0, "AES128") ||
      rnp_op_encrypt_set_cipher(op, "AES256") || rnp_op_encrypt_set_aead(op, aead) ||
      rnp_op_encrypt_execute(op)) {
    error = "rnp encryption failed";
  }
  if (op) rnp_op_encrypt_destroy(op);
  if (output) rnp_output_destroy(output);
  if (input) rnp_input_destroy(input);
  if (ffi) rnp_ffi_destroy(ffi);
  if (!error.empty()) return unexpected(error);
  return {};
}

TEST_F(GpgDecryptTest, TriesThePassphraseOnEverySessionKeyInTurn) {
  const std::string plain = read_file(work_ / "plain.bin");
  // "None" gives a message with a modification detection code; EAX and OCB give AEAD messages.
  for (const char* aead : {"None", "EAX", "OCB"}) {
    SCOPED_TRACE(aead);
    ASSERT_TRUE(rnp_encrypt(work_ / "plain.bin", work_ / "two.gpg", aead).has_value());
    ASSERT_TRUE(decrypt("two.gpg", "two.zip").has_value());  // the second session key
    EXPECT_TRUE(read_file(work_ / "two.zip") == plain);
    // "the first one" opens the first session key.
    ASSERT_TRUE(decrypt("two.gpg", "first.zip", "the first one").has_value());
    EXPECT_TRUE(read_file(work_ / "first.zip") == plain);
    // A passphrase matching neither session key must fail and leave no output.
    EXPECT_EQ(engine_error_text(decrypt("two.gpg", "none.zip", "neither").error()), kIncorrect);
    EXPECT_FALSE(stdfs::exists(work_ / "none.zip"));
    stdfs::remove(work_ / "two.gpg");
  }
}

// The cases cover the exact-case rule ("bundle.GPG"), a name that is only ".gpg", and a doubled
// suffix that loses only one ".gpg".
TEST(DecryptedFileNameTest, NeverTheEncryptedName) {
  const std::pair<const char*, const char*> cases[] = {
      {"case.zip.gpg", "case.zip"}, {"bundle.gpg", "bundle"}, {"bundle", "bundle.zip"},
      {"bundle.GPG", "bundle.GPG.zip"}, {".gpg", ".gpg.zip"}, {"x.gpg.gpg", "x.gpg"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decrypted_file_name(in), out) << in;
}

TEST(PassphraseTest, HoldsTheExactBytesAndWipesTexts) {
  // The leading and trailing spaces must be kept.
  Passphrase p(" Pass word ");
  EXPECT_EQ(std::string(p.bytes().data(), p.size()), " Pass word ");
  Passphrase moved(std::move(p));
  EXPECT_EQ(std::string(moved.bytes().data(), moved.size()), " Pass word ");
  // A moved-from Passphrase must report size 0.
  EXPECT_EQ(p.size(), 0u);  // NOLINT(bugprone-use-after-move): the moved-from state is part of the contract
  // The text is long enough to sit in a heap buffer. Its address and size are kept so the old
  // bytes can be checked for zeros after wipe_text.
  std::string text = "secret text that is long enough to live on the heap";
  const char* data = text.data();
  const std::size_t size = text.size();
  wipe_text(text);
  EXPECT_TRUE(text.empty());
  EXPECT_TRUE(std::all_of(data, data + size, [](char c) { return c == '\0'; }));
}

}  // namespace
}  // namespace vesk::icloudproduction
