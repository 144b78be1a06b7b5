// Firmware packages for tests and benchmarks: ustar archives built header by
// header (so a test can make any entry, hostile or damaged, that a tar tool
// would refuse to write), and the client's side of the upload (scrambling
// and the checksum).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace fw_test {

struct TarEntry {
  std::string name;
  char type; // '0' file, '5' directory, '2' symlink, '1' hard link, '3' char device, '6' fifo
  unsigned mode;
  std::string data;
  std::string link;
  std::string size_field; // overrides the size written in the header
  bool bad_checksum;
  TarEntry(std::string name_, char type_ = '0', unsigned mode_ = 0644, std::string data_ = "",
           std::string link_ = "", std::string size_field_ = "", bool bad_checksum_ = false)
      : name(std::move(name_)), type(type_), mode(mode_), data(std::move(data_)), link(std::move(link_)),
        size_field(std::move(size_field_)), bad_checksum(bad_checksum_) {}
};

inline void put_octal(char* field, size_t width, unsigned long long v) {
  std::string text(width - 1, '0');
  for (size_t i = width - 1; i-- > 0 && v; v >>= 3) text[i] = (char)('0' + (v & 7));
  memcpy(field, text.data(), width - 1);
}

inline std::string tar_header(const TarEntry& e) {
  char h[512] = {};
  std::string name = e.name, prefix;
  if (name.size() > 100) {
    size_t cut = name.rfind('/', name.size() - 1);
    while (cut != std::string::npos && name.size() - cut - 1 > 100) cut = name.rfind('/', cut - 1);
    if (cut != std::string::npos && cut <= 155) {
      prefix = name.substr(0, cut);
      name = name.substr(cut + 1);
    }
  }
  memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
  put_octal(h + 100, 8, e.mode);
  put_octal(h + 108, 8, 0);
  put_octal(h + 116, 8, 0);
  put_octal(h + 124, 12, e.type == '0' ? e.data.size() : 0);
  if (!e.size_field.empty()) {
    memset(h + 124, 0, 12);
    memcpy(h + 124, e.size_field.data(), std::min<size_t>(e.size_field.size(), 12));
  }
  put_octal(h + 136, 12, 1700000000);
  memset(h + 148, ' ', 8);
  h[156] = e.type;
  memcpy(h + 157, e.link.data(), std::min<size_t>(e.link.size(), 100));
  memcpy(h + 257, "ustar", 6);
  memcpy(h + 263, "00", 2);
  memcpy(h + 265, "root", 4);
  memcpy(h + 297, "root", 4);
  memcpy(h + 345, prefix.data(), std::min<size_t>(prefix.size(), 155));
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  if (e.bad_checksum) sum += 1;
  snprintf(h + 148, 8, "%06o", sum);
  h[155] = ' ';
  return std::string(h, 512);
}

// A whole archive: the entries, the two zero blocks of its end and the
// padding of its last 10240-byte record, as tar writes it.
inline std::string tar_archive(const std::vector<TarEntry>& entries, bool end = true) {
  std::string out;
  for (const TarEntry& e : entries) {
    out += tar_header(e);
    if (e.type == '0') {
      out += e.data;
      out.append((512 - e.data.size() % 512) % 512, '\0');
    }
  }
  if (end) {
    out.append(1024, '\0');
    out.append((10240 - out.size() % 10240) % 10240, '\0');
  }
  return out;
}

// Bytes 0, 1, ... of a length, with the seed mixed in, so no two test files
// look alike.
inline std::string pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = (char)(x >> 16);
  }
  return s;
}

// The client's side: the package cut into blocks, each word n XORed with n
// to the fourth; the checksum is the XOR of the words as they were.
struct Upload {
  std::vector<std::vector<uint8_t>> blocks;
  uint32_t checksum = 0;
};

inline Upload scramble(const std::string& package, size_t block_size) {
  std::string p = package;
  p.append((4 - p.size() % 4) % 4, '\0');
  Upload u;
  uint32_t n = 0;
  for (size_t off = 0; off < p.size(); off += block_size) {
    size_t len = std::min(block_size, p.size() - off);
    std::vector<uint8_t> b(len);
    for (size_t i = 0; i < len; i += 4) {
      uint32_t w;
      memcpy(&w, p.data() + off + i, 4);
      u.checksum ^= w;
      w ^= n * n * n * n;
      ++n;
      memcpy(b.data() + i, &w, 4);
    }
    u.blocks.push_back(std::move(b));
  }
  return u;
}

} // namespace fw_test
