// Weighted linear least squares of the activity calculation, and its
// heap matrices (their sizes follow the channel count and components).
#include "peaks/gauss_jordan.h"
#include "math/lsq.h"

#include <cmath>
#include <cstdlib>

int alloc_matrix(matrix_t* m, int rows, int cols) {
  m->row_count = 0;
  m->col_count = 0;
  m->data = nullptr;
  if (rows < 1 || cols < 1) return -1;
  m->data = (double*)calloc((size_t)rows * (size_t)cols, sizeof(double));
  if (!m->data) return -1;
  m->row_count = rows;
  m->col_count = cols;
  return 0;
}

void free_matrix(matrix_t* m) {
  free(m->data);
  m->data = nullptr;
  m->row_count = 0;
  m->col_count = 0;
}

// S row i starts at S + i * stride, so that a run of columns of a larger
// matrix can be fitted without copying it.
int lst_sqr_strided(int nel, int nst, const double* S, int stride, const double* W,
                    const double* C, double* AZ, double* SH, double* MH, double* q_of_fit) {
  if (nel < 1 || nel > GJ_MAX_N || nst < nel) return -1;
  for (int i = 0; i < nel; ++i) {
    double az = 0.0;
    for (int k = 0; k < nst; ++k) az += S[i * stride + k] * W[k] * C[k];
    AZ[i] = az;
    for (int m = 0; m <= i; ++m) {
      double sh = 0.0;
      for (int k = 0; k < nst; ++k) sh += S[i * stride + k] * W[k] * S[m * stride + k];
      SH[i * nel + m] = sh;
      SH[m * nel + i] = sh;
    }
  }
  // The inverse is kept: its diagonal gives the standard deviations.
  if (gauss_jordan(SH, AZ, nel, true) != 0) return -1;
  double q = 0.0;
  for (int k = 0; k < nst; ++k) {
    double model = 0.0;
    for (int i = 0; i < nel; ++i) model += S[i * stride + k] * AZ[i];
    double r = C[k] - model;
    q += W[k] * r * r;
  }
  if (nst != nel) q /= (double)(nst - nel);
  for (int i = 0; i < nel; ++i) MH[i] = sqrt(fabs(q * SH[i * nel + i]));
  *q_of_fit = q;
  for (int i = 0; i < nel; ++i)
    if (!std::isfinite(AZ[i]) || !std::isfinite(MH[i])) return -1;
  return std::isfinite(q) ? 0 : -1;
}

int lst_sqr(int nel, int nst, const double* S, const double* W, const double* C, double* AZ,
            double* SH, double* MH, int* IP, double* q_of_fit) {
  (void)IP;
  return lst_sqr_strided(nel, nst, S, nst, W, C, AZ, SH, MH, q_of_fit);
}
