// Moving average over the last len values (the neutron alarm's filter).
#pragma once

#define FILTER_MAX_LEN 128

struct filter_t {
  int index; // next slot
  int num;   // values held
  int len;   // length the values were collected with
  float data[FILTER_MAX_LEN];
};

void filter_init(filter_t* filter);
// Adds data and returns the mean of the newest min(num, len) values. len is
// clamped to 1..128; a new length starts the average afresh, so values kept
// for another length are never mixed in.
float filter(filter_t* filter, float data, int len);
