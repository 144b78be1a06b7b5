// tq70_boardgen BOARD_DIR WELCOME_BMP: writes the GPS receiver's NMEA track
// (BOARD_DIR/gps.nmea, ten minutes) and the welcome picture.
#include "board_files.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

bool write_all(const std::string& path, const void* data, size_t n) {
  std::error_code ec;
  // A failure to create the directory is ignored here; fopen then fails and the caller reports
  // errno.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  // A short write or a failing fclose, which flushes the buffer, both give false.
  bool ok = fwrite(data, 1, n, f) == n;
  return fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: tq70_boardgen BOARD_DIR WELCOME_BMP\n");
    return 2;
  }
  // 600 epochs at one a second make ten minutes.
  std::string nmea = nmea_text(nmea_track(600));
  std::string track = std::string(argv[1]) + "/gps.nmea";
  std::vector<uint8_t> bmp = welcome_bmp();
  if (!write_all(track, nmea.data(), nmea.size()) || !write_all(argv[2], bmp.data(), bmp.size())) {
    perror("tq70_boardgen");
    return 1;
  }
  // The two written paths, one a line, on success.
  printf("%s\n%s\n", track.c_str(), argv[2]);
  return 0;
}
