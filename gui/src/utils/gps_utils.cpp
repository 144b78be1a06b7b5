#include "utils/gps_utils.h"

#include <cmath>

void formatCoord(const double& coord, int& degrees, int& minutes, double& seconds, int& hemi) {
  // The hemisphere comes from the coordinate itself: -0.5 degrees truncates to
  // 0 degrees but is still south or west.
  hemi = coord < 0 ? 1 : 0;
  double a = std::fabs(coord);
  // A fix that is not a number or off the globe would overflow the integer
  // conversions below; it shows as zero.
  if (!std::isfinite(a) || a > 360.0) {
    degrees = minutes = 0;
    seconds = 0;
    hemi = 0;
    return;
  }
  degrees = (int)a;
  double m = (a - degrees) * 60.0;
  minutes = (int)m;
  seconds = (m - minutes) * 60.0;
}
