// A GPS coordinate in decimal degrees as degrees, minutes and seconds.
#pragma once

// hemi is 1 for a negative coordinate (south or west), 0 otherwise.
void formatCoord(const double& coord, int& degrees, int& minutes, double& seconds, int& hemi);
