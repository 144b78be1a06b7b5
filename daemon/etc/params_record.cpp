// The one parameter record of the process.
#include "etc/params_record.h"

params_t params;
