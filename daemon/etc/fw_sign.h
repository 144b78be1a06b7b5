// What a firmware package's signature covers, shared by the daemon, which
// verifies it while it stages the package, and the packaging tool, which
// signs it.
//
// A package is a tar archive. Its signature is an entry of its own, named
// FW_SIGNATURE_NAME at the top of the archive and placed last; it holds the
// 64-byte Ed25519 signature (the multi-part form, Ed25519ph) over every
// entry before it, as extraction sees them: for each entry in archive order
// its kind, permission bits, canonical path and size, then its contents.
// Header fields that extraction ignores (owners, times, tar dialect) are
// left out, so the signature vouches for exactly what is staged.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <cstdint>

#define FW_SIGNATURE_NAME ".tq70_signature"
#define FW_SIGNATURE_BYTES crypto_sign_BYTES
#define FW_PUBLIC_KEY_BYTES crypto_sign_PUBLICKEYBYTES
#define FW_SECRET_KEY_BYTES crypto_sign_SECRETKEYBYTES
// Longest canonical path of an entry, and of one of its components.
#define FW_PATH_MAX 1024
#define FW_NAME_MAX 255

// Entry kinds in the signed stream (the tar type flags of the two kinds a
// package may hold).
#define FW_ENTRY_FILE '0'
#define FW_ENTRY_DIR '5'

// The canonical path of an archive member: "." components and repeated or
// trailing slashes dropped. 0 with the path in out; 1 for the archive's top
// directory itself ("./"), which names no entry; -1 when the name is
// refused (absolute, a ".." component, empty, too long), with the reason in
// *why.
int fw_path_canonical(const char* name, char* out, size_t size, const char** why);

struct fw_digest_t {
  crypto_sign_state state;
};

// 0, or -1 when libsodium cannot start.
int fw_digest_init(fw_digest_t* d);
void fw_digest_entry(fw_digest_t* d, char kind, unsigned mode, const char* path, uint64_t size);
void fw_digest_data(fw_digest_t* d, const void* data, size_t len);
// 0 when sig is a signature of the stream so far by the key's owner; the
// digest is left as it is (a copy is finished).
int fw_digest_verify(const fw_digest_t* d, const uint8_t sig[FW_SIGNATURE_BYTES],
                     const uint8_t key[FW_PUBLIC_KEY_BYTES]);
int fw_digest_sign(const fw_digest_t* d, uint8_t sig[FW_SIGNATURE_BYTES],
                   const uint8_t secret[FW_SECRET_KEY_BYTES]);

// Key files are hexadecimal text (public 64 digits, secret 128), blanks and
// a line end around them allowed. 0, or -1 when the file cannot be read
// (errno kept) or does not hold exactly one key (errno EINVAL).
int fw_key_read(const char* path, uint8_t* key, size_t key_size);
// Writes a key as such a file, readable by its owner only when secret.
int fw_key_write(const char* path, const uint8_t* key, size_t key_size, int secret);
