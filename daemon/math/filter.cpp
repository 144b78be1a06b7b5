// Moving average over the last len values.
#include "math/filter.h"

#include <cstring>

void filter_init(filter_t* f) { memset(f, 0, sizeof *f); }

float filter(filter_t* f, float data, int len) {
  if (len < 1) len = 1;
  if (len > FILTER_MAX_LEN) len = FILTER_MAX_LEN;
  // The buffer also restarts when the counters are out of range, for example when a neighbour
  // struct was changed.
  if (len != f->len || f->index < 0 || f->index >= len || f->num < 0 || f->num > len) {
    f->len = len;
    f->index = 0;
    f->num = 0;
  }
  f->data[f->index] = data;
  if (f->num < len) f->num++;
  f->index = (f->index + 1) % len;
  double sum = 0;
  int i = f->index;
  // Walks back over the newest num values. Before the buffer fills, only the values held are
  // averaged: with len 4, the values 2 and 4 give 3.
  for (int k = 0; k < f->num; ++k) {
    i = i == 0 ? len - 1 : i - 1;
    sum += f->data[i];
  }
  return (float)(sum / f->num);
}
