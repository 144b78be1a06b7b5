// Whether a calibration is still valid, from the date of the last one.
#include "store/db.h"

#include "etc/timeutil.h"

int db_check_calibration(db_t* db, int type, int period, int* timestamp_calib,
                         int* timestamp_current, int* result) {
  int last = 0, now = 0;
  *timestamp_calib = *timestamp_current = *result = 0;
  int rc = db_get_last_calibration_date(db, type, &last);
  get_current_timestamp(&now);
  get_date(last, timestamp_calib);
  get_date(now, timestamp_current);
  long long valid_until = (long long)*timestamp_calib + period;
  *result = valid_until >= *timestamp_current ? 1 : 0;
  return rc == 0 ? 0 : -1;
}
