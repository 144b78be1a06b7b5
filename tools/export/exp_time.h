// Times of the export formats: ISO 8601 durations and UTC date-times, and
// the check of the link's 32-bit microsecond times.
#pragma once

#include <cstdint>
#include <string>

// "PT296.5S" from microseconds, exact to the microsecond; trailing zeros of
// the fraction are dropped.
std::string exp_duration_text(long long us);
// An xsd:duration into microseconds: PnYnMnDTnHnMnS with years and months
// 0 (their length is not fixed), fractions of seconds to the microsecond.
// 0 or -1 (negative, malformed or too long).
int exp_duration_parse(const std::string& text, long long* us);

// "2026-12-12T21:50:00Z".
std::string exp_datetime_text(long long seconds);
// An xsd:dateTime (Z, an offset or none for UTC; fractions dropped) into
// seconds since 1970. 0 or -1.
int exp_datetime_parse(const std::string& text, long long* seconds);

// The link carries live and real time as 32-bit microseconds, which wrap
// after 4294.967296 s.
constexpr long long EXP_LINK_TIME_WRAP_US = 1LL << 32;
// How far a real time may run beyond the measurement's whole seconds.
constexpr long long EXP_WRAP_MARGIN_US = 10000000;

// Checks the link times of one spectrum: live_us and real_us as received,
// known_seconds the measurement's duration from elsewhere (assay time,
// accumulation seconds; EXP_UNKNOWN if none). A time that has or may have
// wrapped is refused (-1, with the reason), since its true value cannot
// be told: a live time above the real time, or a duration within
// EXP_WRAP_MARGIN_US of the wrap or beyond it. 0 when both times can be trusted.
int exp_check_link_times(uint32_t live_us, uint32_t real_us, long long known_seconds, std::string* why);
