// The assay-results event: the results of an assay sample on the wire.
#pragma once

#include "link/r52_wire.h"

#include "math/sample.h"

// The wire record of a sample's results. The sample keeps names, units and
// detection-limit values by calibration rank (component k at entry k + 1)
// and the fitted values by component (entry k).
void R52_fill_assay_results(const sample_t* s, float dose, float dr, R52_assay_results* out);
int R52_Send_Assay_Results_Event(const sample_t* s, float dose, float dr, comm_write_data_t writer, int arg);
