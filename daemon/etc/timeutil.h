// Date and time of the daemon (which runs in UTC) and setting the clocks.
#pragma once

// Marks a field of a set-time request that keeps its current value.
#define TIME_KEEP 0xFFFFFFFFu

struct date_time_t {
  int year;
  int month; // 1-12
  int day;
  int hour;
  int minute;
  int second;
};

// Set-time results.
#define SET_TIME_OK 0
#define SET_TIME_INVALID 1    // a field out of range: nothing was changed
#define SET_TIME_SYSTEM 2     // the system clock could not be set
#define SET_TIME_RTC 3        // the system clock was set, the hardware clock was not

int get_time(date_time_t* dt);
// The request's fields are unsigned on the wire; TIME_KEEP keeps a field.
// rtc_path (resolved under the root) may be null or empty for no hardware
// clock. A hardware clock that does not exist is logged and is no failure.
int set_time(const unsigned* year_month_day_hour_minute_second, const char* rtc_path);
// Midnight (UTC) of the day of timestamp.
int get_date(int timestamp, int* midnight);
int get_current_timestamp(int* ts);
// Seconds since the epoch on the daemon's clock.
long long time_now();
