// Recognition of the stabilisation reference line. Each check looks for a
// nuclide's lines by the ratios of their channel positions, which do not
// depend on the gain; only the line it then chooses as reference ties the
// gain to the nominal calibration.
#include "math/stab.h"

#include "log/log.h"
#include "peaks/peak_util.h"

#include <cmath>

// Row r belongs to flag bit 1 << r, since every mask test below relies on that. Zero entries pad
// the shorter rows and are skipped wherever the table is read.
const float known_nuclides[STAB_NUM_NUCLIDES][STAB_LINES_PER_NUCLIDE] = {
    {596, 747},
    {583, 609, 727, 935, 1595, 2104, 2615},
    {609, 768, 1120, 1240, 1310, 1385, 1760, 2204, 2447},
    {32, 662},
    {1460},
};

namespace {

// Corrected positions are judged in groups of this many.
#define STAB_CORRECTED_TABLE 20
// Corrected positions below this channel (about 525 keV) are never judged:
// the low spectrum is full of scatter structure and unlisted lines.
const float kMinJudgedChannel = 175.0f;
// A peak below this share of the list's average area is too small to judge.
const float kSmallAreaShare = 0.2f;
// Rows of the natural series: the lines a background spectrum may show.
const int kNaturalRows = STAB_UTH | STAB_TH | STAB_U | STAB_K;
// How close a peak must come to a natural-series line that no check has
// recognised to be explained by it: the K/U check's ratio tolerance.
const float kNaturalLow = 0.97f, kNaturalHigh = 1.03f;
// Position ratios of the line pairs of sources often measured beside a
// Cs-137 check source, whose lines may be the larger: Co-60 1332/1173 keV
// and Ba-133 356/303 keV.
const float kOtherSourcePairs[] = {1332.5f / 1173.2f, 356.0f / 302.9f};
// Cs-137 662 keV over Ba-133 356 keV: the lower of two such lines is Ba-133.
const float kCsOverBa133 = 661.7f / 356.0f;
// How much larger the K-40 candidate must be than a natural line beside it.
const float kKDominance = 1.2f;

// Log levels of one check: progress, not confirmed, confirmed.
struct levels_t {
  const char* info;
  const char* fail;
  const char* ok;
};

const levels_t kUTh = {"ANAL_UTH", "ANAL_UTH2", "ANAL_UTH3"};
const levels_t kTh = {"ANAL_TH", "ANAL_TH2", "ANAL_TH3"};
const levels_t kU = {"ANAL_U", "ANAL_U2", "ANAL_U3"};
const levels_t kCs = {"ANAL_CS", "ANAL_CS2", "ANAL_CS3"};
const levels_t kKUTh = {"ANAL_KUTH", "ANAL_KUTH2", "ANAL_KUTH3"};
const levels_t kKU = {"ANAL_KU", "ANAL_KU2", "ANAL_KU3"};
const levels_t kK = {"ANAL_K", "ANAL_K2", "ANAL_K3"};

// Nominal channel of an energy and energy of a channel under a3, with the coefficients passed in
// reverse order as the peak helpers take them.
float ch(const float* a3, float energy) { return ene2ch(energy, a3[2], a3[1], a3[0]); }
float ene(const float* a3, float channel) { return ch2ene(channel, a3[2], a3[1], a3[0]); }

// The singlet of rank 0 as find_singlet_index counts them. find_natural_stab sorts the list by
// falling position before any check uses this.
int top_singlet(const PK_peak_t* peaks, int num_peaks) {
  return find_singlet_index(peaks, num_peaks, 0);
}

float average_area(const PK_peak_t* peaks, int num_peaks) {
  double sum = 0.0;
  for (int i = 0; i < num_peaks; ++i) sum += peaks[i].area;
  // An empty list gives 0 rather than a division by zero.
  return num_peaks > 0 ? (float)(sum / num_peaks) : 0.0f;
}

// The natural-series line (keV) that explains a peak at pos when the line
// e_anchor lies at anchor_pos, by their position ratio; 0 when none does.
float natural_line_from(float pos, float anchor_pos, float e_anchor, const float* a3) {
  // Scaling anchor_pos by a ratio of nominal channels makes the expected position follow the
  // measured gain. For example, an anchor at 400 ch with nominal channels 487 and 587 expects
  // 400*587/487, about 482. Of several lines within tolerance, the one with the smallest dist
  // wins.
  float best = 0.0f, best_dist = INFINITY;
  for (int r = 0; r < STAB_NUM_NUCLIDES; ++r) {
    if (!(kNaturalRows & (1 << r))) continue;
    for (float e : known_nuclides[r]) {
      if (e == 0.0f || e == e_anchor) continue;
      float expected = anchor_pos * ch(a3, e) / ch(a3, e_anchor);
      float dist;
      if (peaks_equal(pos, expected, kNaturalLow, kNaturalHigh, &dist) && dist < best_dist) {
        best_dist = dist;
        best = e;
      }
    }
  }
  return best;
}

// Peaks of [from, to] other than the K-40 candidate k that make the window
// ambiguous: significant ones that no natural-series line explains from k.
int strange_in_window(const PK_peak_t* peaks, int num_peaks, float from, float to, int k,
                      const float* a3, int only_singlets) {
  // Peaks below 20% of the mean area of the whole list are ignored, not counted as strange.
  float small = kSmallAreaShare * average_area(peaks, num_peaks);
  int strange = 0;
  for (int i = 0; i < num_peaks; ++i) {
    const PK_peak_t& p = peaks[i];
    if (i == k || p.pos < from || p.pos > to) continue;
    if (only_singlets && p.dublet != PK_SINGLET) continue;
    if ((float)p.area < small) {
      log_write(kK.info, "Peak on %.1fch too small to count (area %d)\n", (double)p.pos, p.area);
      continue;
    }
    // K-40 outshines the other natural lines of its window; a peak as large
    // as the candidate casts doubt on which of them is K-40.
    float e = natural_line_from(p.pos, peaks[k].pos, 1460.0f, a3);
    // A natural line explains the peak only when the candidate is at least 1.2 times larger.
    // Candidate area 1200 and peak 900: 1080 <= 1200, so explained. Peak 1100: 1320 > 1200, so
    // strange.
    if (e > 0.0f && kKDominance * (float)p.area <= (float)peaks[k].area) {
      log_write(kK.info, "Peak on %.1fch is the %.0fkeV line beside K 1460\n", (double)p.pos,
                (double)e);
      continue;
    }
    ++strange;
  }
  return strange;
}

// Looks for the line e_line from the peak at anchor_pos (the line e_anchor)
// by their position ratio within [low, high] of nominal. Logs what it finds
// with found_fmt. Returns the list index or -1.
int ratio_search(const levels_t& lv, const char* found_fmt, const PK_peak_t* peaks, int num_peaks,
                 const float* a3, float anchor_pos, float e_anchor, float e_line, float low,
                 float high, int only_singlets) {
  // R is the nominal ratio anchor/line, and the accepted window is R*low..R*high. With a linear
  // calibration through zero, 2615 over 596 gives about 4.39, and 0.97..1.03 gives about
  // 4.26..4.52.
  float R = ch(a3, e_anchor) / ch(a3, e_line);
  log_write(lv.info, "Looking for peak with ratio %.2f\n", (double)R);
  float ratio;
  int index;
  if (!find_peak_with_closest_ratio(&ratio, &index, anchor_pos, peaks, num_peaks, R, R * low,
                                    R * high, only_singlets)) {
    log_write(lv.info, "Not found.\n");
    return -1;
  }
  // The first number logged is the nominal channel of e_line times the slope a3[1].
  log_write(lv.info, found_fmt, (double)(ch(a3, e_line) * a3[1]), (double)ratio, (double)R,
            (double)peaks[index].pos);
  return index;
}

// Writes both outputs before logging. The gain correction is sel/fnd - 1; for example, sel 872 and
// fnd 850 give +2.59%. Returns bits so the caller can OR them in.
int confirm(const levels_t& lv, const char* what, const float* a3, float sel, float fnd,
            float* selected, float* found_channel, int bits) {
  *selected = sel;
  *found_channel = fnd;
  log_write(lv.ok, "%s confirmed, selected %.1f(%.1fch) peak, found on %.1f(%.1fch)\n", what,
            (double)ene(a3, sel), (double)sel, (double)ene(a3, fnd), (double)fnd);
  log_write(lv.ok, "cor gain=%.2f%%\n", (double)((sel / fnd - 1.0f) * 100.0f));
  return bits;
}

int not_confirmed(const levels_t& lv, const char* what) {
  log_write(lv.fail, "%s not confirmed.\n", what);
  // Returns 0 so that a failed check leaves the caller's bits unchanged.
  return 0;
}

// The top singlet, when it lies where Th 2615 keV can be.
int th_anchor(const levels_t& lv, const PK_peak_t* peaks, int num_peaks, const float* a3) {
  int top = top_singlet(peaks, num_peaks);
  // Judged by the peak's energy field in keV, not by its channel.
  if (top < 0 || peaks[top].energy < 2000.0f || peaks[top].energy > 3000.0f) {
    log_write(lv.info, "No peak in range.\n");
    return -1;
  }
  log_write(lv.info, "Probably found Th 2615(unlin %.1f) peak, pp=%.1f\n",
            (double)(ch(a3, 2615) * a3[1]), (double)peaks[top].pos);
  return top;
}

} // namespace

void sort_peaks(PK_peak_t* peaks, int num_peaks) {
  for (int pass = 0; pass < num_peaks - 1; ++pass) {
    bool swapped = false;
    for (int i = 0; i < num_peaks - 1 - pass; ++i) {
      if (peaks[i].pos < peaks[i + 1].pos) {
        PK_peak_t t = peaks[i];
        peaks[i] = peaks[i + 1];
        peaks[i + 1] = t;
        swapped = true;
      }
    }
    if (!swapped) break;
  }
}

int check_uranium_thorium(int found, const PK_peak_t* peaks, int num_peaks, const float* a3,
                          float* selected, float* found_channel) {
  // Already recognised: returns 0 without writing the outputs.
  if (found & STAB_UTH) return 0;
  log_write("ANAL_UTH", "--- Uranium/Thorium ---\n");
  int top = th_anchor(kUTh, peaks, num_peaks, a3);
  if (top < 0) return not_confirmed(kUTh, "Uranium/Thorium");
  float a = peaks[top].pos;
  // Confirmation needs the 596 line and at least one of 1760 or 1120. Only the 1120 search is
  // limited to singlets, and the 596 search allows 3% instead of 2%.
  int i596 = ratio_search(kUTh, "Found U/Th dublet 596(unlin %.1f) peak, ratio=%.2f(%.2fnom), pp=%.1f\n",
                          peaks, num_peaks, a3, a, 2615, 596, 0.97f, 1.03f, 0);
  int i1760 = ratio_search(kUTh, "Found U 1760(unlin %.1f) peak, ratio=%.2f(%.2fnom), pp=%.1f\n",
                           peaks, num_peaks, a3, a, 2615, 1760, 0.98f, 1.02f, 0);
  int i1120 = ratio_search(kUTh, "Found U 1120(unlin %.1f) peak, ratio=%.2f(%.2fnom), pp=%.1f\n",
                           peaks, num_peaks, a3, a, 2615, 1120, 0.98f, 1.02f, 1);
  if (i596 < 0 || (i1760 < 0 && i1120 < 0)) return not_confirmed(kUTh, "Uranium/Thorium");
  // The reference pair is the nominal channel of 2615 and the measured anchor position. Success
  // also sets the TH and U bits, so the separate thorium and uranium checks are skipped
  // afterwards.
  return confirm(kUTh, "Uranium/Thorium", a3, ch(a3, 2615), a, selected, found_channel,
                 STAB_UTH | STAB_TH | STAB_U | STAB_REF_TH);
}

int check_thorium(int found, const PK_peak_t* peaks, int num_peaks, const float* a3,
                  float* selected, float* found_channel) {
  if (found & STAB_TH) return 0;
  log_write("ANAL_UTH", "--- Thorium ---\n");
  int top = th_anchor(kTh, peaks, num_peaks, a3);
  if (top < 0) return not_confirmed(kTh, "Thorium");
  float a = peaks[top].pos;
  int i583 = ratio_search(kTh, "Found Th 583(unlin %.1f) peak, ratio=%.2f(%.2fnom), pp=%.1f\n",
                          peaks, num_peaks, a3, a, 2615, 583, 0.98f, 1.02f, 0);
  int i1595 = ratio_search(kTh, "Found Th 1595(unlin %.1f) peak, ratio=%.2f(%.2fnom), pp=%.1f\n",
                           peaks, num_peaks, a3, a, 2615, 1595, 0.98f, 1.02f, 1);
  // Either the 583 line or the 1595 line is enough here.
  if (i583 < 0 && i1595 < 0) return not_confirmed(kTh, "Thorium");
  return confirm(kTh, "Thorium", a3, ch(a3, 2615), a, selected, found_channel,
                 STAB_TH | STAB_REF_TH);
}

int check_uranium(int found, const PK_peak_t* peaks, int num_peaks, const float* a3,
                  float* selected, float* found_channel) {
  if (found & STAB_U) return 0;
  log_write("ANAL_UTH", "--- Uranium ---\n");
  // Attempt 0 takes the largest singlet in the fixed channel range 466..733. Attempt 1 takes the
  // singlet closest to the nominal 1760 channel. A failed attempt falls through to the next.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int anchor, num_found;
    if (attempt == 0)
      find_max_peak_in_range(&anchor, &num_found, peaks, num_peaks, 466.0f, 733.0f, 1);
    else
      find_closest_peak_in_range(&anchor, &num_found, peaks, num_peaks, ch(a3, 1760), 1);
    if (anchor < 0) {
      log_write(kU.info, "No peak in range.\n");
      continue;
    }
    float a = peaks[anchor].pos;
    log_write(kU.info, "Probably found U 1760(unlin %.1f) peak, pp=%.1f\n",
              (double)(ch(a3, 1760) * a3[1]), (double)a);
    int i609 = ratio_search(kU, "Found U 609(unlin %.1f) peak, ratio=%.2f(%.2fnom), pp=%.1f\n",
                            peaks, num_peaks, a3, a, 1760, 609, 0.98f, 1.02f, 0);
    int i1120 = ratio_search(kU, "Found U 1120(unlin %.1f) peak, ratio=%.2f(%.2fnom), pp=%.1f\n",
                             peaks, num_peaks, a3, a, 1760, 1120, 0.98f, 1.02f, 1);
    // Both 609 and 1120 are required; otherwise the next attempt runs, and after two attempts the
    // check fails.
    if (i609 >= 0 && i1120 >= 0)
      return confirm(kU, "Uranium", a3, ch(a3, 1760), a, selected, found_channel,
                     STAB_U | STAB_REF_U);
  }
  return not_confirmed(kU, "Uranium");
}

int check_cesium(int found, const PK_peak_t* peaks, int num_peaks, const float* a3,
                 float* selected, float* found_channel) {
  if (found & STAB_CS) return 0;
  log_write("ANAL_UTH", "--- Cesium ---\n");
  int cs, in_window;
  // The largest singlet between the nominal 550 and 720 keV channels. A second singlet in that
  // window makes the line ambiguous, so it is refused.
  find_max_peak_in_range(&cs, &in_window, peaks, num_peaks, ch(a3, 550), ch(a3, 720), 1);
  if (cs < 0 || in_window > 1) return not_confirmed(kCs, "Cesium");
  // The peak needs an area of at least 101 counts.
  if (peaks[cs].area < 101) {
    log_write(kCs.info, "Peak too small.\n");
    return not_confirmed(kCs, "Cesium");
  }
  float c662 = ch(a3, 662);
  float pos = peaks[cs].pos;
  int n = get_num_singlets(peaks, num_peaks);
  if (n == 1) {
    log_write(kCs.info, "Found one peak, assuming Cs 662(unlin %.1f) peak, pp=%.1f\n",
              (double)(c662 * a3[1]), (double)pos);
    float shift = c662 / pos;
    // With one singlet, the gain may differ by up to 5%. For example, a nominal channel of 220.7
    // and a peak at 215 give 1.026, which is accepted.
    if (shift >= 0.95f && shift <= 1.05f) {
      log_write(kCs.info, "Gain shift in range.\n");
      return confirm(kCs, "Cesium", a3, c662, pos, selected, found_channel, STAB_CS | STAB_REF_CS);
    }
    log_write(kCs.info, "Gain shift too high.\n");
    return not_confirmed(kCs, "Cesium");
  }
  float k_cs = ch(a3, 1460) / c662;
  if (n == 2) {
    const PK_peak_t& first = peaks[find_singlet_index(peaks, num_peaks, 0)];
    const PK_peak_t& second = peaks[find_singlet_index(peaks, num_peaks, 1)];
    float q = first.pos / second.pos;
    // When the candidate is second in the list, the first singlet must stand to the second as the
    // nominal 1460 to 662 within 2%. The second singlet then becomes the reference and K-40 is
    // also marked.
    if (cs == 1) {
      if (q >= k_cs * 0.98f && q <= k_cs * 1.02f) {
        log_write(kCs.info, "Found K/Cs 1460(unlin %.1f) peak, ratio=%.4f(%.4fnom), pp=%.1f\n",
                  (double)(ch(a3, 1460) * a3[1]), (double)q, (double)k_cs, (double)first.pos);
        return confirm(kCs, "Cesium", a3, c662, second.pos, selected, found_channel,
                       STAB_CS | STAB_K | STAB_REF_CS);
      }
      return not_confirmed(kCs, "Cesium");
    }
    // Otherwise the second singlet must lie more than five times lower, which fits the 32 keV line
    // under Cs-137. Either that ratio within 4% or a gain shift of the first within 4% confirms
    // it.
    if (!(q > 5.0f)) return not_confirmed(kCs, "Cesium");
    float x_cs = c662 / ch(a3, 32);
    log_write(kCs.info, "Found Cs/Cs 32(unlin %.1f) peak, ratio=%.4f(%.4fnom), pp=%.1f\n",
              (double)(ch(a3, 32) * a3[1]), (double)q, (double)x_cs, (double)second.pos);
    float shift = c662 / first.pos;
    if ((q >= x_cs * 0.96f && q <= x_cs * 1.04f) || (shift >= 0.96f && shift <= 1.04f))
      return confirm(kCs, "Cesium", a3, c662, first.pos, selected, found_channel,
                     STAB_CS | STAB_REF_CS);
    log_write("ANAL_K", "Too inaccurate and gain shift too high.\n");
    return not_confirmed(kCs, "Cesium");
  }
  if (n == 3) {
    const PK_peak_t& first = peaks[find_singlet_index(peaks, num_peaks, 0)];
    const PK_peak_t& second = peaks[find_singlet_index(peaks, num_peaks, 1)];
    const PK_peak_t& third = peaks[find_singlet_index(peaks, num_peaks, 2)];
    float q = first.pos / second.pos;
    // With three singlets, the third must sit below channel 100 and the first two must match the
    // K/Cs ratio within 2%.
    if (third.pos < 100.0f && q >= k_cs * 0.98f && q <= k_cs * 1.02f) {
      log_write(kCs.info, "Found Cs/Cs/K ratio1=%.4f(%.4fnom),ratio2=%.4f\n", (double)q,
                (double)k_cs, (double)(second.pos / third.pos));
      return confirm(kCs, "Cesium", a3, c662, second.pos, selected, found_channel,
                     STAB_CS | STAB_K | STAB_REF_CS);
    }
  }
  return not_confirmed(kCs, "Cesium");
}

int check_potassium_uranium_thorium(int found, const PK_peak_t* peaks, int num_peaks,
                                    const float* a3, float* selected, float* found_channel) {
  (void)found;
  log_write(kKUTh.info, "--- Potassium/Uranium/Thorium ---\n");
  const float ratio1 = 1.7910959f; // 2615 / 1460
  struct search_t {
    float ratio2, e3, from_kev;
    int only_singlets;
  };
  // Fixed ratios of energies, unlike the other checks, which compute nominal channel ratios. Each
  // triple needs 2615/1460 and 2615/e3 within 2%, searched from the nominal channel of from_kev up
  // to that of 3000 keV.
  const search_t searches[3] = {
      {1.4857955f, 1760, 1000, 0}, // 2615 / 1760
      {2.3348215f, 1120, 1000, 1}, // 2615 / 1120
      {4.3875837f, 596, 400, 0},   // 2615 / 596
  };
  for (const search_t& s : searches) {
    int i1, i2, i3;
    if (!find_peaks_with_ratio3(peaks, num_peaks, ratio1, s.ratio2, ch(a3, s.from_kev),
                                ch(a3, 3000), 0.98f, 1.02f, s.only_singlets, &i1, &i2, &i3))
      continue;
    log_write(kKUTh.ok, "K/U/Th confirmed:Ratio=%.1f(%.1fnom)/%.1f(%.1fnom)/%.1f(%.1fnom)\n",
              (double)peaks[i1].energy, 2615.0, (double)peaks[i2].energy, 1460.0,
              (double)peaks[i3].energy, (double)s.e3);
    *selected = ch(a3, 2615);
    *found_channel = peaks[i1].pos;
    log_write(kKUTh.ok, "Selected thorium %.1f(%.1fch) peak, found on %.1f(%.1fch)\n",
              (double)ene(a3, *selected), (double)*selected, (double)ene(a3, *found_channel),
              (double)*found_channel);
    log_write(kKUTh.ok, "cor gain=%.2f%%\n", (double)((*selected / *found_channel - 1.0f) * 100.0f));
    return STAB_K | STAB_TH | STAB_U | STAB_REF_TH;
  }
  log_write(kKUTh.fail, "K/U/Th not confirmed.\n");
  return 0;
}

int check_potassium_uranium(int found, const PK_peak_t* peaks, int num_peaks, const float* a3,
                            float* selected, float* found_channel) {
  if (found & STAB_K) return 0;
  log_write(kKU.info, "--- Potassium/Uranium ---\n");
  float R = ch(a3, 1460) / ch(a3, 596);
  int ik, iu;
  // The pair must match the nominal 1460/596 ratio within 3% in the fixed channel range 140..610,
  // and the helper must report exactly 1.
  if (find_peaks_with_ratio2(peaks, num_peaks, R, 140.0f, 610.0f, 0.97f, 1.03f, 0, &ik, &iu) != 1)
    return not_confirmed(kKU, "Potassium");
  log_write(kKU.info, "Probably found U/K ratio=%.4f(%.4fnom)\n",
            (double)(peaks[ik].pos / peaks[iu].pos), (double)R);
  float u = peaks[iu].pos;
  float ratio;
  int index;
  float r1120 = ch(a3, 609) / ch(a3, 1120);
  float r1760 = ch(a3, 609) / ch(a3, 1760);
  float shift = ch(a3, 1460) / peaks[ik].pos;
  // The lower peak of the pair is the anchor for ratios built on 609 keV. The order of
  // confirmation is the 1120 line, then the 1760 line, then a gain shift of the K-40 peak within
  // 7%.
  if (find_peak_with_closest_ratio(&ratio, &index, u, peaks, num_peaks, r1120, r1120 * 0.97f,
                                   r1120 * 1.03f, 0)) {
    log_write(kKU.info, "K/U confirmed by 1120kev peak. Ratio=%.4f(%.4fnom)\n", (double)ratio,
              (double)r1120);
  } else if (find_peak_with_closest_ratio(&ratio, &index, u, peaks, num_peaks, r1760,
                                          r1760 * 0.97f, r1760 * 1.03f, 0)) {
    log_write(kKU.info, "K/U confirmed by 1760kev peak. Ratio=%.4f(%.4fnom)\n", (double)ratio,
              (double)r1760);
  } else if (shift >= 0.93f && shift <= 1.07f) {
    log_write(kKU.info, "Peak within range,accepting as K/U.\n");
  } else {
    return not_confirmed(kKU, "Potassium");
  }
  return confirm(kKU, "Potassium", a3, ch(a3, 1460), peaks[ik].pos, selected, found_channel,
                 STAB_K | STAB_U | STAB_REF_K);
}

int check_potassium(int found, const PK_peak_t* peaks, int num_peaks, const float* a3,
                    float* selected, float* found_channel) {
  return check_potassium_opt(found, peaks, num_peaks, a3, selected, found_channel, 0);
}

int check_potassium_opt(int found, const PK_peak_t* peaks, int num_peaks, const float* a3,
                        float* selected, float* found_channel, int flags) {
  if (found & STAB_K) return 0;
  log_write("ANAL_UTH", "--- Potassium ---\n");
  // The K-40 candidate is the largest singlet between the nominal 900 and 2400 keV channels.
  float from = ch(a3, 900), to = ch(a3, 2400);
  int k, in_window;
  find_max_peak_in_range(&k, &in_window, peaks, num_peaks, from, to, 1);
  if (k < 0) return not_confirmed(kK, "Potassium");
  // The window also holds U and Th lines (1120, 1240, 1595, 1760 keV ...)
  // once the accumulation is long; they confirm K-40 rather than cast doubt.
  bool strict = flags & STAB_OPT_STRICT;
  // Strict mode counts every other singlet in the window. Otherwise only the significant singlets
  // that no natural line explains are counted.
  int other_singlets =
      strict ? in_window - 1 : strange_in_window(peaks, num_peaks, from, to, k, a3, 1);
  if (other_singlets > 0) return not_confirmed(kK, "Potassium");
  float c1460 = ch(a3, 1460);
  int top = top_singlet(peaks, num_peaks);
  float R = ch(a3, 2615) / c1460;
  float ratio;
  int index;
  // A Th 2615 line is looked for from the top singlet, with an uneven tolerance of -2%/+3%.
  if (find_peak_with_closest_ratio(&ratio, &index, peaks[top].pos, peaks, num_peaks, R,
                                   R * 0.98f, R * 1.03f, 1)) {
    log_write(kK.info, "Found Th/K ratio=%.4f(%.4fnom)\n", (double)ratio, (double)R);
    return confirm(kK, "Potassium", a3, c1460, peaks[k].pos, selected, found_channel,
                   STAB_K | STAB_TH | STAB_REF_K);
  }
  int all_in_window;
  find_peaks_in_range(&all_in_window, peaks, num_peaks, from, to, 0);
  // Outside strict mode the helper's count is replaced by the candidate plus the strange peaks of
  // every kind, not only singlets.
  if (!strict) all_in_window = 1 + strange_in_window(peaks, num_peaks, from, to, k, a3, 0);
  if (all_in_window > 1) {
    log_write(kK.info, "Too many strange peaks.\n");
    return not_confirmed(kK, "Potassium");
  }
  if (all_in_window == 1) {
    log_write(kK.info, "Found one peak, assuming K 1460(unlin %.1f) peak, pp=%.1f\n",
              (double)(c1460 * a3[1]), (double)peaks[k].pos);
    float shift = c1460 / peaks[k].pos;
    // Without a Th partner, a single peak is accepted over a wide gain range of 0.73..1.5.
    if (shift >= 0.73f && shift <= 1.5f) {
      log_write(kK.info, "Gain shift in range.\n");
      return confirm(kK, "Potassium", a3, c1460, peaks[k].pos, selected, found_channel,
                     STAB_K | STAB_REF_K);
    }
  }
  return not_confirmed(kK, "Potassium");
}

namespace {

// Zeroes each remaining corrected position that lies within 3% of the nominal channel of any
// natural-series line, using the closest one. Positions that are already zero are skipped.
void explain_natural(float* corrected, int count, const float* a3) {
  for (int p = 0; p < count; ++p) {
    if (!(corrected[p] > 0.0f)) continue;
    float best_dist = INFINITY, best_c = 0.0f, best_e = 0.0f;
    for (int r = 0; r < STAB_NUM_NUCLIDES; ++r) {
      if (!(kNaturalRows & (1 << r))) continue;
      for (float e : known_nuclides[r]) {
        if (e == 0.0f) continue;
        float c = ch(a3, e), dist;
        if (peaks_equal(corrected[p], c, kNaturalLow, kNaturalHigh, &dist) && dist < best_dist) {
          best_dist = dist;
          best_c = c;
          best_e = e;
        }
      }
    }
    if (best_dist < INFINITY) {
      log_write("ANAL_PP", "Peak %.1f explained as %.1f(%.1fkeV) of the natural series,error=%.2f%%\n",
                (double)corrected[p], (double)best_c, (double)best_e,
                (double)((corrected[p] / best_c - 1.0f) * 100.0f));
      corrected[p] = 0.0f;
    }
  }
}

} // namespace

// Zeroes each corrected position within 5% of a nominal line channel of the rows set in bits,
// logging the closest match.
void remove_nuclide_peaks(float* corrected, int count, int bits, const float* a3) {
  for (int p = 0; p < count; ++p) {
    float best_dist = INFINITY, best_c = 0.0f, best_e = 0.0f;
    for (int r = 0; r < STAB_NUM_NUCLIDES; ++r) {
      if (!(bits & (1 << r))) continue;
      for (int e = 0; e < STAB_LINES_PER_NUCLIDE; ++e) {
        float energy = known_nuclides[r][e];
        if (energy == 0.0f) continue;
        float c = ch(a3, energy);
        float dist;
        if (peaks_equal(corrected[p], c, 0.95f, 1.05f, &dist) && dist < best_dist) {
          best_dist = dist;
          best_c = c;
          best_e = energy;
        }
      }
    }
    if (best_dist < INFINITY) {
      log_write("ANAL_PP", "Peak %.1f identified as %.1f(%.1fkeV),error=%.2f%%\n",
                (double)corrected[p], (double)best_c, (double)best_e,
                (double)((corrected[p] / best_c - 1.0f) * 100.0f));
      corrected[p] = 0.0f;
    }
  }
}

int find_natural_stab(PK_peak_t* peaks, int num_peaks, const float* a3, float fwhmCs137,
                      float* selected_pp, float* found_pp, int* found_pattern, int flags) {
  (void)fwhmCs137;
  *selected_pp = 0.0f;
  *found_pp = 0.0f;
  *found_pattern = 0;
  // -4 means no peaks; -3 is used for every failure to recognise a pattern.
  if (!peaks || num_peaks <= 0) return -4;
  // Every ratio below is of nominal channels: a calibration without a
  // positive channel for the lines looked for recognises nothing.
  if (!a3 || !(ch(a3, 32) > 0.0f) || !(ch(a3, 3000) > ch(a3, 32))) {
    log_write("ANAL", "No usable calibration for the known lines.\n");
    return -3;
  }
  // The checks and top_singlet expect the list in falling position order, and the sort reorders
  // the caller's array.
  sort_peaks(peaks, num_peaks);
  for (int i = 0; i < num_peaks; ++i) log_write("ANAL_PP2", "sorted %.1f\n", (double)peaks[i].pos);

  float th[2] = {0, 0}, u[2] = {0, 0}, cs[2] = {0, 0}, k[2] = {0, 0};
  int bits = 0;
  // The order matters: each check skips when its bit is already set, and K/U/Th may overwrite the
  // thorium pair chosen by an earlier check.
  bits |= check_uranium_thorium(bits, peaks, num_peaks, a3, &th[0], &th[1]);
  bits |= check_thorium(bits, peaks, num_peaks, a3, &th[0], &th[1]);
  bits |= check_uranium(bits, peaks, num_peaks, a3, &u[0], &u[1]);
  bits |= check_cesium(bits, peaks, num_peaks, a3, &cs[0], &cs[1]);
  bits |= check_potassium_uranium_thorium(bits, peaks, num_peaks, a3, &th[0], &th[1]);
  bits |= check_potassium_uranium(bits, peaks, num_peaks, a3, &k[0], &k[1]);
  bits |= check_potassium_opt(bits, peaks, num_peaks, a3, &k[0], &k[1], flags);
  if (!bits) return -3;

  // The reference is chosen in the priority Th, U, Cs, K.
  const float* pair = (bits & STAB_REF_TH)   ? th
                      : (bits & STAB_REF_U)  ? u
                      : (bits & STAB_REF_CS) ? cs
                      : (bits & STAB_REF_K)  ? k
                                             : nullptr;
  if (!pair || !(pair[1] > 0.0f)) return -3;
  // g maps measured positions onto the nominal calibration. For example, selected 872 and found
  // 850 give g about 1.026, and a peak at 300 corrects to about 307.8.
  float g = pair[0] / pair[1];
  log_write("ANAL_PP2", "Gain correction ratio = %.3f\n", (double)g);

  float average = average_area(peaks, num_peaks);
  log_write("ANAL_PP2", "Average peak areas:%.1f\n", (double)average);

  // Every peak must be explained by a recognised nuclide (K-40 always
  // counts), unless it is low in the spectrum or small. Judged a table at a
  // time, in list order, so that any number of peaks takes part.
  for (int start = 0; start < num_peaks; start += STAB_CORRECTED_TABLE) {
    // For example, 45 peaks are judged in tables of 20, 20 and 5.
    int count = num_peaks - start < STAB_CORRECTED_TABLE ? num_peaks - start : STAB_CORRECTED_TABLE;
    float corrected[STAB_CORRECTED_TABLE];
    for (int i = 0; i < count; ++i) {
      corrected[i] = g * peaks[start + i].pos;
      if (corrected[i] < kMinJudgedChannel) corrected[i] = 0.0f;
    }
    // K-40 lines are always allowed, even when no check confirmed them.
    remove_nuclide_peaks(corrected, count, bits | STAB_K, a3);
    // A natural background shows lines of every series, recognised or not
    // (U lines beside a K-only pattern, Bi-214 934 keV beside Th): a line of
    // the pattern being tried explains a peak, closer than a recognised one
    // must. Cs-137 and Co-60 lie between them and stay unexplained.
    if (!(flags & STAB_OPT_STRICT)) explain_natural(corrected, count, a3);
    // Small peaks are cleared after identification, so they never count as unexplained.
    for (int i = 0; i < count; ++i)
      if ((float)peaks[start + i].area < kSmallAreaShare * average) corrected[i] = 0.0f;
    for (int i = 0; i < count; ++i) {
      const PK_peak_t& p = peaks[start + i];
      // Only a singlet that is still unexplained fails the match; doublets never do.
      if (corrected[i] > 1.0f && p.dublet == PK_SINGLET) {
        log_write("ANAL_PP2", "Unidentified peak pp=%.1f (corrected=%.1f)\n", (double)p.pos,
                  (double)corrected[i]);
        return -2;
      }
    }
  }
  *found_pattern = bits;
  *selected_pp = pair[0];
  *found_pp = pair[1];
  return 0;
}

int find_cesium(const PK_peak_t* peaks, int num_peaks, int nch, float* selected_pp,
                float* found_pp, float* found_fwhm, int* found_pattern, int min_area) {
  *selected_pp = 0.0f;
  *found_pp = 0.0f;
  *found_fwhm = 0.0f;
  *found_pattern = 0;
  if (!peaks || num_peaks <= 0 || nch < 1) return -3;
  // s scales to a 1024-channel basis. With nch 256, s is 4, the window is 30..256 ch and the
  // selected position is 220.66/4, about 55.2.
  float s = 1024.0f / (float)nch;
  float from = 120.0f / s, to = 1024.0f / s;
  // The largest singlet of the window that is not one of a Co-60 or Ba-133
  // pair: another source beside the check source may give larger lines.
  int cs = -1;
  for (int i = 0; i < num_peaks; ++i) {
    const PK_peak_t& p = peaks[i];
    if (p.dublet != PK_SINGLET || p.pos < from || p.pos > to) continue;
    bool other_source = false;
    for (int j = 0; j < num_peaks && !other_source; ++j) {
      if (j == i) continue;
      // r is always the larger position over the smaller one, so each pair ratio is tested above 1
      // within 2%.
      float r = peaks[j].pos > p.pos ? peaks[j].pos / p.pos : p.pos / peaks[j].pos;
      for (float pair : kOtherSourcePairs)
        other_source = other_source || (r >= pair * 0.98f && r <= pair * 1.02f);
      // When a peak with more than min_area lies higher by the Cs/Ba-133 ratio, this peak is taken
      // as the Ba-133 line.
      float above = peaks[j].pos / p.pos;
      other_source = other_source || (peaks[j].area > min_area && above >= kCsOverBa133 * 0.98f &&
                                      above <= kCsOverBa133 * 1.02f);
    }
    if (other_source) {
      log_write("ANAL", "Line on %.1fch of another source (Co-60 or Ba-133) not taken\n",
                (double)p.pos);
      continue;
    }
    // Of the remaining singlets, the one with the largest area is taken.
    if (cs < 0 || p.area > peaks[cs].area) cs = i;
  }
  if (cs < 0) return -3;
  // The chosen peak must exceed min_area, not merely equal it.
  if (peaks[cs].area <= min_area) {
    log_write("ANAL", "Cs not found.\n");
    return -3;
  }
  *selected_pp = 220.66f / s;
  *found_pp = peaks[cs].pos;
  *found_fwhm = peaks[cs].rel_fwhm;
  *found_pattern = STAB_CS | STAB_REF_CS;
  log_write("ANAL", "Cs 662kev found, selected %.1fch peak, found on %.2fch\n",
            (double)*selected_pp, (double)*found_pp);
  return 0;
}
