// Canonical paths, the signed stream of a firmware package and key files.
#include "etc/fw_sign.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Prefix of the signed stream, so a signature made for anything else never
// verifies as a package's.
const char DOMAIN[] = "TQ-70 firmware package 1";

// Feeds v as eight bytes, least significant first, so the stream is the same on any host: 0x0102
// goes in as 02 01 00 00 00 00 00 00.
void put_u64(fw_digest_t* d, uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = (uint8_t)(v >> (8 * i));
  crypto_sign_update(&d->state, b, sizeof b);
}

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

} // namespace

// Example: "./a//b/" gives "a/b" and 0; "./" gives an empty out and 1. Empty and "." components
// are skipped, and the kept ones are joined with single slashes.
int fw_path_canonical(const char* name, char* out, size_t size, const char** why) {
  *why = "";
  if (!name || !name[0]) {
    *why = "empty name";
    return -1;
  }
  if (name[0] == '/') {
    *why = "absolute path";
    return -1;
  }
  size_t n = 0;
  const char* p = name;
  while (*p) {
    const char* end = strchr(p, '/');
    size_t len = end ? (size_t)(end - p) : strlen(p);
    if (len == 2 && p[0] == '.' && p[1] == '.') {
      *why = "parent directory (..) in the path";
      return -1;
    }
    if (len > FW_NAME_MAX) {
      *why = "path component too long";
      return -1;
    }
    if (len > 0 && !(len == 1 && p[0] == '.')) {
      // Both the caller's buffer, NUL included, and FW_PATH_MAX are checked before copying, so
      // nothing is written at or past out + size.
      if (n + (n ? 1 : 0) + len + 1 > size || n + (n ? 1 : 0) + len >= FW_PATH_MAX) {
        *why = "path too long";
        return -1;
      }
      if (n) out[n++] = '/';
      memcpy(out + n, p, len);
      n += len;
    }
    p += len;
    if (*p == '/') ++p;
  }
  if (size) out[n < size ? n : size - 1] = 0;
  return n == 0 ? 1 : 0;
}

int fw_digest_init(fw_digest_t* d) {
  if (sodium_init() < 0) return -1;
  crypto_sign_init(&d->state);
  // sizeof DOMAIN counts the terminating NUL, so the NUL is signed as part of the prefix.
  crypto_sign_update(&d->state, reinterpret_cast<const uint8_t*>(DOMAIN), sizeof DOMAIN);
  return 0;
}

void fw_digest_entry(fw_digest_t* d, char kind, unsigned mode, const char* path, uint64_t size) {
  uint8_t k = (uint8_t)kind;
  crypto_sign_update(&d->state, &k, 1);
  // Only the permission bits are signed, the same bits fw_stage_finish applies.
  put_u64(d, mode & 0777);
  size_t len = strlen(path);
  // The path's length goes in ahead of the path, so bytes cannot be shifted between a path and the
  // fields around it while giving the same stream.
  put_u64(d, len);
  crypto_sign_update(&d->state, reinterpret_cast<const uint8_t*>(path), len);
  put_u64(d, size);
}

void fw_digest_data(fw_digest_t* d, const void* data, size_t len) {
  crypto_sign_update(&d->state, static_cast<const uint8_t*>(data), len);
}

int fw_digest_verify(const fw_digest_t* d, const uint8_t sig[FW_SIGNATURE_BYTES],
                     const uint8_t key[FW_PUBLIC_KEY_BYTES]) {
  // Finishing consumes a state, so a copy is finished here. The digest can still be verified again
  // or extended afterwards.
  crypto_sign_state copy = d->state;
  return crypto_sign_final_verify(&copy, sig, key) == 0 ? 0 : -1;
}

int fw_digest_sign(const fw_digest_t* d, uint8_t sig[FW_SIGNATURE_BYTES],
                   const uint8_t secret[FW_SECRET_KEY_BYTES]) {
  crypto_sign_state copy = d->state;
  return crypto_sign_final_create(&copy, sig, nullptr, secret) == 0 ? 0 : -1;
}

int fw_key_read(const char* path, uint8_t* key, size_t key_size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[512];
  // A single read of at most 512 bytes. A file that fills the buffer is refused below, since it
  // may be longer than one key.
  ssize_t n = read(fd, text, sizeof text);
  int saved = errno;
  close(fd);
  if (n < 0) {
    errno = saved;
    return -1;
  }
  size_t digits = 0;
  for (ssize_t i = 0; i < n; ++i) {
    int c = (unsigned char)text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // Blanks only around the key, never inside it.
      if (digits > 0 && digits < 2 * key_size) break;
      continue;
    }
    int v = hex_value(c);
    // A non-hex character, or a digit beyond the key's length, resets the count so the check below
    // refuses the file.
    if (v < 0 || digits >= 2 * key_size) {
      digits = 0;
      break;
    }
    // Even digits fill the high nibble and odd ones the low: "a5" gives 0xa5.
    if (digits % 2 == 0)
      key[digits / 2] = (uint8_t)(v << 4);
    else
      key[digits / 2] |= (uint8_t)v;
    ++digits;
  }
  if (digits != 2 * key_size || n == (ssize_t)sizeof text) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

int fw_key_write(const char* path, const uint8_t* key, size_t key_size, int secret) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, secret ? 0600 : 0644);
  if (fd < 0) return -1;
  char text[2 * 256 + 2];
  if (key_size > 256) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  // Each snprintf writes two digits plus a NUL that the next pair overwrites; the newline replaces
  // the last NUL. A one-byte key 0x0a becomes "0a\n".
  for (size_t i = 0; i < key_size; ++i) snprintf(text + 2 * i, 3, "%02x", key[i]);
  text[2 * key_size] = '\n';
  ssize_t want = (ssize_t)(2 * key_size + 1);
  ssize_t w = write(fd, text, (size_t)want);
  int rc = close(fd);
  // A single write call; anything short of the whole text counts as a failure.
  return w == want && rc == 0 ? 0 : -1;
}
