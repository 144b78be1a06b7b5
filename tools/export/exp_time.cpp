// Times of the export formats.
#include "exp_time.h"

#include "exp_doc.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <ctime>

namespace {

// Digits at *p into *v (at most 18 of them); false when there are none.
bool digits(const char*& p, long long* v, int* count = nullptr) {
  long long n = 0;
  int k = 0;
  while (isdigit((unsigned char)*p)) {
    // More than 18 digits fail, which keeps n within long long (10^18 is below LLONG_MAX).
    if (k == 18) return false;
    n = n * 10 + (*p - '0');
    ++p;
    ++k;
  }
  if (count) *count = k;
  *v = n;
  return k > 0;
}

// Whole days since 1970-01-01 of a proleptic Gregorian date.
long long days_from_civil(long long y, unsigned m, unsigned d) {
  // Counts the year from March so the leap day falls last. For 1970-01-01: y 1969, era 4, yoe 369,
  // doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = (unsigned)(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + (long long)doe - 719468;
}

} // namespace

std::string exp_duration_text(long long us) {
  if (us < 0) us = 0;
  char text[48];
  long long whole = us / 1000000, frac = us % 1000000;
  if (frac == 0) {
    snprintf(text, sizeof text, "PT%lldS", whole);
  } else {
    int n = snprintf(text, sizeof text, "PT%lld.%06lld", whole, frac);
    while (text[n - 1] == '0') --n;
    text[n] = 'S';
    text[n + 1] = 0;
  }
  return text;
}

int exp_duration_parse(const std::string& text, long long* us) {
  const char* p = text.c_str();
  while (isspace((unsigned char)*p)) ++p;
  // Negative durations and anything not starting with P are refused.
  if (*p == '-' || *p != 'P') return -1;
  ++p;
  // Microseconds per unit: days, hours, minutes; years and months only as 0.
  long long total = 0;
  bool in_time = false, any = false;
  const char* order_date = "YMD";
  const char* order_time = "HMS";
  const char* next = order_date;
  while (*p && !isspace((unsigned char)*p)) {
    if (*p == 'T') {
      if (in_time) return -1;
      in_time = true;
      next = order_time;
      ++p;
      // A T must be followed by a number, so "PT" or "P1DT" is refused.
      if (!isdigit((unsigned char)*p)) return -1;
      continue;
    }
    long long v;
    if (!digits(p, &v)) return -1;
    long long frac_us = 0;
    if (*p == '.') {
      ++p;
      long long f;
      int n;
      if (!digits(p, &f, &n)) return -1;
      // To the microsecond, rounded.
      while (n > 7) {
        f /= 10;
        --n;
      }
      if (n == 7) {
        f = (f + 5) / 10;
        n = 6;
      }
      while (n < 6) {
        f *= 10;
        ++n;
      }
      frac_us = f;
      // Only seconds, and only after T, take a fraction.
      if (*p != 'S' || !in_time) return -1;
    }
    char unit = *p++;
    const char* at = nullptr;
    // The search runs only from past the last unit used, so units must come in order and at most
    // once; M means months before T and minutes after it.
    for (const char* u = next; *u; ++u)
      if (*u == unit) at = u;
    if (!at) return -1;
    next = at + 1;
    long long per;
    if (!in_time) {
      // A year or month is taken only as 0, adding nothing.
      if (unit != 'D' && v != 0) return -1; // a year or a month has no fixed length
      per = unit == 'D' ? 86400000000LL : 0;
    } else {
      per = unit == 'H' ? 3600000000LL : unit == 'M' ? 60000000LL : 1000000LL;
    }
    // The checks keep each term and the running total at or below half of LLONG_MAX.
    if (per && v > (LLONG_MAX / 2) / per) return -1;
    total += v * per + frac_us;
    if (total > LLONG_MAX / 2) return -1;
    any = true;
  }
  while (isspace((unsigned char)*p)) ++p;
  // Refuses trailing text and a bare "P" with no number.
  if (*p || !any) return -1;
  *us = total;
  return 0;
}

std::string exp_datetime_text(long long seconds) {
  time_t t = (time_t)seconds;
  tm u{};
  // Converts as UTC: 0 gives "1970-01-01T00:00:00Z".
  gmtime_r(&t, &u);
  char text[40];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &u);
  return text;
}

int exp_datetime_parse(const std::string& text, long long* seconds) {
  const char* p = text.c_str();
  while (isspace((unsigned char)*p)) ++p;
  long long y, mo, d, h, mi, s;
  int n;
  // Each field has a fixed width, so a five-digit year is refused.
  if (!digits(p, &y, &n) || n != 4 || *p++ != '-') return -1;
  if (!digits(p, &mo, &n) || n != 2 || *p++ != '-') return -1;
  if (!digits(p, &d, &n) || n != 2 || *p++ != 'T') return -1;
  if (!digits(p, &h, &n) || n != 2 || *p++ != ':') return -1;
  if (!digits(p, &mi, &n) || n != 2 || *p++ != ':') return -1;
  if (!digits(p, &s, &n) || n != 2) return -1;
  // The checks are loose: day 31 in any month, hour 24 and second 60 pass, and the day arithmetic
  // carries them on, so 24:00:00 is the next day's midnight.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 24 || mi > 59 || s > 60) return -1;
  if (*p == '.') {
    ++p;
    long long f;
    // Fraction digits are read and dropped.
    if (!digits(p, &f)) return -1;
  }
  long long offset = 0;
  if (*p == 'Z') {
    ++p;
  } else if (*p == '+' || *p == '-') {
    int sign = *p++ == '-' ? -1 : 1;
    long long oh, om;
    if (!digits(p, &oh, &n) || n != 2 || *p++ != ':' || !digits(p, &om, &n) || n != 2) return -1;
    // The offset is subtracted to reach UTC: "12:00:00+02:00" gives 10:00 UTC. Neither Z nor an
    // offset means UTC.
    offset = sign * (oh * 3600 + om * 60);
  }
  while (isspace((unsigned char)*p)) ++p;
  if (*p) return -1;
  *seconds = days_from_civil(y, (unsigned)mo, (unsigned)d) * 86400 + h * 3600 + mi * 60 + s - offset;
  return 0;
}

int exp_check_link_times(uint32_t live_us, uint32_t real_us, long long known_seconds, std::string* why) {
  char text[200];
  // Live time cannot exceed real time, so this order shows the real time has wrapped.
  if (live_us > real_us) {
    snprintf(text, sizeof text,
             "live time %.6f s above real time %.6f s: the real time has wrapped (the link counts "
             "32-bit microseconds, up to 4294.967296 s)",
             live_us / 1e6, real_us / 1e6);
    *why = text;
    return -1;
  }
  // A real time just short of the wrap may still pass it by a little: the
  // margin keeps the check on the safe side.
  if (known_seconds != EXP_UNKNOWN && known_seconds * 1000000LL + EXP_WRAP_MARGIN_US >= EXP_LINK_TIME_WRAP_US) {
    snprintf(text, sizeof text,
             "a measurement of %lld s: its live and real times may have wrapped on the link, which counts "
             "32-bit microseconds (up to 4294.967296 s), and their true values cannot be told",
             known_seconds);
    *why = text;
    return -1;
  }
  return 0;
}
