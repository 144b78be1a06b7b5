// tq70_fwsign: keys and signatures of firmware packages. The packaging
// script (scripts/fw_package.sh) runs it; the instrument verifies what it
// signs with the same stream (daemon/etc/fw_sign.h).
#include "etc/fw_sign.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char USAGE[] =
    "usage: tq70_fwsign keygen SECRET_KEY_FILE PUBLIC_KEY_FILE\n"
    "       tq70_fwsign sign SECRET_KEY_FILE PACKAGE SIGNATURE_FILE\n"
    "       tq70_fwsign verify PUBLIC_KEY_FILE PACKAGE\n"
    "\n"
    "  keygen  makes a key pair (hexadecimal text; the secret file readable by its owner only);\n"
    "          install the public file on the instrument as /opt/cfg/firmware_key.pub\n"
    "  sign    writes the signature over every entry of the tar PACKAGE; the packaging script\n"
    "          appends it to the package as its last entry, " FW_SIGNATURE_NAME "\n"
    "  verify  checks a signed package as the instrument does\n";

// Returns 1, so callers can pass it on both as the exit status and as digest_package's result.
int fail(const std::string& message) {
  fprintf(stderr, "tq70_fwsign: %s\n", message.c_str());
  return 1;
}

// The signed stream of a package's entries, as extraction sees them; the
// signature entry, when there is one, is returned instead of digested.
int digest_package(const char* path, fw_digest_t* d, bool* signed_, uint8_t sig[FW_SIGNATURE_BYTES]) {
  *signed_ = false;
  // The digest starts before the archive opens, so d is set up even when the open fails.
  if (fw_digest_init(d) != 0) return fail("libsodium cannot start");
  archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, path, 65536) != ARCHIVE_OK) {
    std::string why = archive_error_string(a) ? archive_error_string(a) : strerror(errno);
    archive_read_free(a);
    return fail(std::string(path) + ": " + why);
  }
  int rc = 0;
  for (;;) {
    archive_entry* e;
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      rc = fail(std::string(path) + ": " + (archive_error_string(a) ? archive_error_string(a) : "damaged"));
      break;
    }
    const char* name = archive_entry_pathname(e);
    char canon[FW_PATH_MAX];
    const char* why;
    // A name refused by fw_path_canonical (c < 0) stops the run; one it returns 1 for is skipped
    // below without being digested.
    int c = fw_path_canonical(name, canon, sizeof canon, &why);
    mode_t type = archive_entry_filetype(e);
    // Only regular files and directories are taken; hard links and sparse files are refused
    // outright.
    if (c < 0 || archive_entry_hardlink(e) || (type != AE_IFREG && type != AE_IFDIR) ||
        (type == AE_IFREG && archive_entry_sparse_count(e) > 0)) {
      rc = fail(std::string("entry \"") + (name ? name : "") + "\": " +
                (c < 0 ? why : "the instrument takes only regular files and directories"));
      break;
    }
    // Any entry after the signature, even one skipped below, fails, so the signature must be the
    // last entry.
    if (*signed_) {
      rc = fail("entries follow the signature");
      break;
    }
    if (c == 1) continue;
    int64_t size = type == AE_IFREG ? archive_entry_size(e) : 0;
    // The signature entry must hold exactly FW_SIGNATURE_BYTES; it is read into sig and kept out
    // of the digest.
    if (type == AE_IFREG && strcmp(canon, FW_SIGNATURE_NAME) == 0) {
      if (size != FW_SIGNATURE_BYTES || archive_read_data(a, sig, FW_SIGNATURE_BYTES) != FW_SIGNATURE_BYTES) {
        rc = fail("the signature entry is damaged");
        break;
      }
      *signed_ = true;
      continue;
    }
    // Each entry is digested as its type, its permission bits masked to 0777, its canonical name
    // and its size (0 for directories), then its data.
    fw_digest_entry(d, type == AE_IFDIR ? FW_ENTRY_DIR : FW_ENTRY_FILE, archive_entry_perm(e) & 0777, canon,
                    (uint64_t)size);
    const void* buf;
    size_t len;
    la_int64_t offset;
    int64_t seen = 0;
    while (type == AE_IFREG && (r = archive_read_data_block(a, &buf, &len, &offset)) == ARCHIVE_OK) {
      fw_digest_data(d, buf, len);
      seen += (int64_t)len;
    }
    // The data must end cleanly and total the size in the header, so a truncated file is refused.
    if (type == AE_IFREG && (r != ARCHIVE_EOF || seen != size)) {
      rc = fail(std::string("entry \"") + canon + "\": damaged data");
      break;
    }
  }
  // The archive is freed on every path once it has been opened.
  archive_read_free(a);
  return rc;
}

} // namespace

int main(int argc, char** argv) {
  // With no argument cmd is empty, which ends at the usage text with status 2.
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "-h" || cmd == "--help") {
    fputs(USAGE, stdout);
    return 0;
  }
  // libsodium must be started before any key or signature call.
  if (sodium_init() < 0) return fail("libsodium cannot start");
  if (cmd == "keygen" && argc == 4) {
    uint8_t pk[FW_PUBLIC_KEY_BYTES], sk[FW_SECRET_KEY_BYTES];
    crypto_sign_keypair(pk, sk);
    // The public key is written only if the secret key was; the secret key is wiped either way.
    int rc = fw_key_write(argv[2], sk, sizeof sk, 1) == 0 && fw_key_write(argv[3], pk, sizeof pk, 0) == 0 ? 0 : 1;
    sodium_memzero(sk, sizeof sk);
    return rc ? fail(std::string("cannot write the keys: ") + strerror(errno)) : 0;
  }
  if (cmd == "sign" && argc == 5) {
    uint8_t sk[FW_SECRET_KEY_BYTES];
    if (fw_key_read(argv[2], sk, sizeof sk) != 0) return fail(std::string(argv[2]) + ": not a secret key");
    fw_digest_t d;
    bool already;
    uint8_t sig[FW_SIGNATURE_BYTES];
    int rc = digest_package(argv[3], &d, &already, sig);
    // Signing an already-signed package is refused, since entries may not follow a signature.
    if (rc == 0 && already) rc = fail(std::string(argv[3]) + ": already signed");
    if (rc == 0 && fw_digest_sign(&d, sig, sk) != 0) rc = fail("signing failed");
    // The secret key is wiped before any return from here.
    sodium_memzero(sk, sizeof sk);
    if (rc) return rc;
    FILE* f = fopen(argv[4], "wb");
    // fclose is checked as well, since a write error can first show at close.
    if (!f || fwrite(sig, 1, sizeof sig, f) != sizeof sig || fclose(f) != 0)
      return fail(std::string(argv[4]) + ": " + strerror(errno));
    return 0;
  }
  if (cmd == "verify" && argc == 4) {
    uint8_t pk[FW_PUBLIC_KEY_BYTES];
    if (fw_key_read(argv[2], pk, sizeof pk) != 0) return fail(std::string(argv[2]) + ": not a public key");
    fw_digest_t d;
    bool is_signed;
    uint8_t sig[FW_SIGNATURE_BYTES];
    // The same digest as when signing, so the signature covers every digested entry but itself.
    if (int rc = digest_package(argv[3], &d, &is_signed, sig)) return rc;
    if (!is_signed) return fail(std::string(argv[3]) + ": not signed");
    if (fw_digest_verify(&d, sig, pk) != 0) return fail(std::string(argv[3]) + ": the signature does not match");
    printf("%s: signature verified\n", argv[3]);
    return 0;
  }
  fputs(USAGE, stderr);
  // Wrong arguments give status 2, apart from the 1 of a failed command.
  return 2;
}
