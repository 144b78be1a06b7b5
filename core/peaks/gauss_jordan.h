// Gauss-Jordan elimination with full pivoting, shared by the peak fits
// (single precision) and the activity least squares (double precision).
#pragma once

#include <cmath>

#define GJ_MAX_N 10

// Solves s * x = e in place for an n x n row-major matrix: e receives x.
// With want_inverse the columns are put back in order afterwards, so that s
// holds the inverse (the fits that only need x skip that step and s is left
// scrambled). Returns 0, -1 when a pivot column would be used twice (or n is
// out of range), -2 when the largest remaining pivot is below 1e-30 (this
// also catches NaN, which never compares larger).
template <typename T> int gauss_jordan(T* s, T* e, int n, bool want_inverse) {
  if (n < 1 || n > GJ_MAX_N) return -1;
  int used[GJ_MAX_N] = {0};
  int pivot_row[GJ_MAX_N];
  int pivot_col[GJ_MAX_N];
  for (int round = 0; round < n; ++round) {
    T big = 0;
    int irow = -1, icol = -1;
    for (int j = 0; j < n; ++j) {
      if (used[j] == 1) continue;
      for (int k = 0; k < n; ++k) {
        if (used[k] == 0) {
          T mag = std::fabs(s[j * n + k]);
          if (irow < 0 || mag > big) {
            big = mag;
            irow = j;
            icol = k;
          }
        } else if (used[k] > 1) {
          return -1;
        }
      }
    }
    if (icol < 0) return -1;
    ++used[icol];
    if (!(big >= (T)1e-30)) return -2;
    if (irow != icol) {
      for (int l = 0; l < n; ++l) {
        T t = s[irow * n + l];
        s[irow * n + l] = s[icol * n + l];
        s[icol * n + l] = t;
      }
      T t = e[irow];
      e[irow] = e[icol];
      e[icol] = t;
    }
    pivot_row[round] = irow;
    pivot_col[round] = icol;
    T pivinv = (T)1 / s[icol * n + icol];
    s[icol * n + icol] = 1;
    for (int l = 0; l < n; ++l) s[icol * n + l] *= pivinv;
    e[icol] *= pivinv;
    for (int ll = 0; ll < n; ++ll) {
      if (ll == icol) continue;
      T dum = s[ll * n + icol];
      s[ll * n + icol] = 0;
      for (int l = 0; l < n; ++l) s[ll * n + l] -= s[icol * n + l] * dum;
      e[ll] -= e[icol] * dum;
    }
  }
  if (want_inverse) {
    for (int l = n - 1; l >= 0; --l) {
      if (pivot_row[l] == pivot_col[l]) continue;
      for (int k = 0; k < n; ++k) {
        T t = s[k * n + pivot_row[l]];
        s[k * n + pivot_row[l]] = s[k * n + pivot_col[l]];
        s[k * n + pivot_col[l]] = t;
      }
    }
  }
  return 0;
}
