// The shared real detector spectra, re-binned to the instrument's nominal
// 3.0 keV per channel over 1024 channels. Calibrations and reference lines
// come from the spectra folder's README (approximate, derived by fitting).
#pragma once

#include "math/spec_rebin.h"
#include "spec_file.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct real_line_t {
  float energy;  // keV
  float fwhm_kev; // the detector's resolution at that line
};

struct real_spectrum_t {
  const char* file;
  float a3[3]; // the file's own calibration {offset, keV/ch, keV/ch^2}
  bool natural_background; // K/U/Th lines only, fit for find_natural_stab
  std::vector<real_line_t> lines; // present strongly enough to be found
  float live_s = 0.0f; // live time, seconds
};

// FWHM in keV = FWHM in the file's channels times the local keV per channel.
inline float fwhm_kev(const float* a3, float ch, float fwhm_ch) {
  return fwhm_ch * (a3[1] + 2.0f * a3[2] * ch);
}

inline const std::vector<real_spectrum_t>& real_spectra() {
  static const float dig[3] = {-18.03f, 6.28909f, 7.24e-4f};
  static const float bg[3] = {0.0f, 2.02f, 0.0f};
  static const float uav[3] = {-25.3f, 3.1332f, 0.0f};
  static const float th[3] = {-9.83f, 2.30477f, 1.32e-4f};
  static const float co[3] = {-26.2f, 2.4487f, 0.0f};
  static const float d3s[3] = {-19.67f, 0.62492f, 0.0f};
  static const std::vector<real_spectrum_t> all = {
      {"nai_digibase_bg_cs137_co60_1024ch.txt", {dig[0], dig[1], dig[2]}, false,
       {{661.7f, fwhm_kev(dig, 106.9f, 8.4f)}, {1173.2f, fwhm_kev(dig, 185.1f, 9.9f)},
        {1332.5f, fwhm_kev(dig, 209.7f, 9.9f)}, {1460.8f, fwhm_kev(dig, 229.4f, 10.8f)},
        {2614.5f, fwhm_kev(dig, 400.1f, 14.7f)}}, 296},
      {"nai_background_3600s_1001ch.txt", {bg[0], bg[1], bg[2]}, true,
       {{1460.8f, fwhm_kev(bg, 721.8f, 45.0f)}}, 3600},
      {"nai_uav_dronesg_background_1024ch.txt", {uav[0], uav[1], uav[2]}, true,
       {{609.3f, fwhm_kev(uav, 201.8f, 18.0f)}, {1460.8f, fwhm_kev(uav, 474.5f, 28.4f)}}, 1558},
      {"nai_lowres_th232_2048ch.txt", {th[0], th[1], th[2]}, true,
       {{238.6f, fwhm_kev(th, 107.1f, 8.7f)}, {2614.5f, fwhm_kev(th, 1072.6f, 46.2f)}}, 1194},
      {"nai_lowres_co60_2048ch.txt", {co[0], co[1], co[2]}, false,
       {{1173.2f, fwhm_kev(co, 489.8f, 30.3f)}, {1332.5f, fwhm_kev(co, 554.9f, 30.3f)}}, 96},
      {"csi_kromek_d3s_ba133_cs137_4094ch.txt", {d3s[0], d3s[1], d3s[2]}, false,
       {{356.0f, fwhm_kev(d3s, 601.2f, 43.5f)}, {661.7f, fwhm_kev(d3s, 1090.3f, 69.3f)}}, 300},
  };
  return all;
}

inline bool real_spectra_present() { return std::filesystem::is_directory(TQ70_SPECTRA_DIR); }

#define SKIP_WITHOUT_REAL_SPECTRA()                                                              \
  do {                                                                                           \
    if (!real_spectra_present())                                                                 \
      GTEST_SKIP() << "real spectra not found at " TQ70_SPECTRA_DIR "; test not run";            \
  } while (0)

// Loads a spectrum onto the nominal 3 keV/ch scale over 1024 channels,
// stretched by gain (1.03 puts every line 3 % higher). Empty on failure.
inline std::vector<int> load_nominal(const real_spectrum_t& s, double gain = 1.0) {
  spec_file_t f;
  std::string error;
  if (spec_file_read(std::string(TQ70_SPECTRA_DIR) + "/" + s.file, SPEC_FORMAT_PAIRS, &f,
                     &error) != 0)
    return {};
  std::vector<int> out(1024);
  const float nominal[3] = {0.0f, (float)(3.0 / gain), 0.0f};
  if (spec_rebin(f.counts.data(), (int)f.counts.size(), s.a3, out.data(), 1024, nominal) != 0)
    return {};
  return out;
}

// The DRONES-G spectra of about one second each, in the file's channels
// (calibration of real_spectra()[2]). Empty when the file is missing.
inline std::vector<std::vector<int>> load_uav_per_second() {
  std::vector<std::vector<int>> rows;
  std::ifstream in(std::string(TQ70_SPECTRA_DIR) + "/nai_uav_dronesg_per_second_1024ch.tsv");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    double record, altitude, temperature, dose_rate;
    fields >> record >> altitude >> temperature >> dose_rate;
    std::vector<int> counts(1024);
    for (int& c : counts) fields >> c;
    if (!fields) return {};
    rows.push_back(std::move(counts));
  }
  return rows;
}
