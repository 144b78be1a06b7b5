// Date and time of the daemon and setting the clocks.
//
// On the instrument set_time moves the system clock and the hardware clock.
// A daemon in a sandbox root must not move the host's clock: there the
// daemon keeps its own offset to the host clock, so a client still reads
// back the time it set.
#include "etc/timeutil.h"

#include "log/log.h"
#include "etc/sysroot.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/rtc.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

std::atomic<long long> sandbox_offset{0};

bool sandboxed() { return strcmp(sysroot_get(), "/") != 0; }

bool valid(const tm& t) {
  static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.tm_year < 70 || t.tm_year > 1100) return false;
  if (t.tm_mon < 0 || t.tm_mon > 11) return false;
  if (t.tm_mday < 1 || t.tm_mday > days[t.tm_mon]) return false;
  int y = t.tm_year + 1900;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (t.tm_mon == 1 && t.tm_mday == 29 && !leap) return false;
  return t.tm_hour >= 0 && t.tm_hour <= 23 && t.tm_min >= 0 && t.tm_min <= 59 && t.tm_sec >= 0 &&
         t.tm_sec <= 59;
}

// Takes the request's field unless it is the keep marker; a value that does
// not fit an int makes the request invalid.
bool take(unsigned v, int* field, int bias) {
  if (v == TIME_KEEP) return true;
  if (v > INT_MAX / 2) return false;
  *field = (int)v - bias;
  return true;
}

int set_rtc(const tm& t, const char* rtc_path) {
  char path[PATH_MAX];
  if (!rtc_path || !rtc_path[0] || sysroot_path(rtc_path, path, sizeof path) != 0) return 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log_error("RTC open error!\n");
    return errno == ENOENT ? 0 : -1;
  }
  rtc_time rt;
  memset(&rt, 0, sizeof rt);
  rt.tm_sec = t.tm_sec;
  rt.tm_min = t.tm_min;
  rt.tm_hour = t.tm_hour;
  rt.tm_mday = t.tm_mday;
  rt.tm_mon = t.tm_mon;
  rt.tm_year = t.tm_year;
  int rc = ioctl(fd, RTC_SET_TIME, &rt);
  if (rc != 0) log_error("RTC set time error: %s\n", strerror(errno));
  close(fd);
  return rc == 0 ? 0 : -1;
}

} // namespace

long long time_now() { return (long long)time(nullptr) + sandbox_offset.load(); }

int get_time(date_time_t* dt) {
  time_t now = (time_t)time_now();
  tm t;
  gmtime_r(&now, &t);
  dt->year = t.tm_year + 1900;
  dt->month = t.tm_mon + 1;
  dt->day = t.tm_mday;
  dt->hour = t.tm_hour;
  dt->minute = t.tm_min;
  dt->second = t.tm_sec;
  return 0;
}

int set_time(const unsigned* f, const char* rtc_path) {
  time_t now = (time_t)time_now();
  tm t;
  gmtime_r(&now, &t);
  // One keep marker for every field, for both clocks.
  if (!take(f[0], &t.tm_year, 1900) || !take(f[1], &t.tm_mon, 1) || !take(f[2], &t.tm_mday, 0) ||
      !take(f[3], &t.tm_hour, 0) || !take(f[4], &t.tm_min, 0) || !take(f[5], &t.tm_sec, 0) ||
      !valid(t))
    return SET_TIME_INVALID;
  time_t target = timegm(&t);
  if (sandboxed()) {
    sandbox_offset = (long long)target - (long long)time(nullptr);
  } else {
    timespec ts = {target, 0};
    if (clock_settime(CLOCK_REALTIME, &ts) != 0) {
      log_error("Cannot set the system clock: %s\n", strerror(errno));
      return SET_TIME_SYSTEM;
    }
  }
  return set_rtc(t, rtc_path) == 0 ? SET_TIME_OK : SET_TIME_RTC;
}

int get_date(int timestamp, int* midnight) {
  time_t ts = (time_t)(unsigned)timestamp;
  tm t;
  gmtime_r(&ts, &t);
  t.tm_hour = t.tm_min = t.tm_sec = 0;
  *midnight = (int)timegm(&t);
  return 0;
}

int get_current_timestamp(int* ts) {
  *ts = (int)time_now();
  return 0;
}
