// The spectrum sum of the CPU propagation, evaluated per index pair either directly (each
// sample sums its pair's terms) or by FFTs along x and y (FourierSum), and the internal
// switch that the tests and the benchmark use to force either way.
#ifndef FYRNOL_WPM_SUM_H
#define FYRNOL_WPM_SUM_H

#include <cstddef>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <new>
#include <type_traits>

#include "memAvail.h"
#include "system.h"
#include "wpm_simd.h"

namespace fftwrap {
class mfft1d;
}

// Which evaluation a pair takes: the cheaper one by the cost model, or one forced.
enum class SumPath { Cheaper, Direct, Fourier };
// Which axis the FFT evaluation sums first: x, y, or the cheaper.
enum class SumOrder { Cheaper, XFirst, YFirst };

struct SumChoice {
    SumPath path = SumPath::Cheaper;
    SumOrder order = SumOrder::Cheaper;
};

// vormel_3D with the evaluation chosen by the caller; vormel_3D itself takes the default.
// Pairs with a non-finite term, and every pair of grids that are not the uniform grids of
// the propagation (FourierSum::usable), take the direct sum whatever the choice.
void vormel_3D(cpx *E, double *F, const cpx *N, const cpx *KX, const double *X,
               const cpx *KY, const double *Y, const double k0, const double dz,
               const double dy, const double dx, const int nz, const int ny, const int nx,
               const bool do_evanescent_modes, const bool is_magnetic_field,
               const polarization pol, const SumChoice &choice);

// kz = nk0 csqrt(1 - kxy_sq / nk0^2 + 0i), with a real square root where that gives the
// same bits; nk0 itself for the (0, 0) component.
cpx longitudinalWavenumber(double nk0, double kxy_sq, bool is_vertical_incidence);

// Uninitialised buffer of trivially copyable values, 64-byte aligned for the vector
// loads; a failed allocation ends the run like every host array.
template <typename T>
class HostBuffer {
    static_assert(std::is_trivially_copyable<T>::value && std::is_trivially_destructible<T>::value,
                  "plain values only");

public:
    HostBuffer(std::size_t count, const char *name)
    {
        void *p = nullptr;
        if (posix_memalign(&p, 64, bytes(count)) != 0) {
            std::cout << "Error - Memory allocation " << name << std::endl;
            std::exit(-1);
        }
        m_data = static_cast<T *>(p);
    }
    ~HostBuffer() { std::free(m_data); }
    // What a buffer of count values allocates.
    static std::size_t bytes(std::size_t count) { return mulBytes(sizeof(T), count > 0 ? count : 1); }
    HostBuffer(const HostBuffer &) = delete;
    HostBuffer &operator=(const HostBuffer &) = delete;

    T *data() const { return m_data; }
    T &operator[](std::size_t k) const { return m_data[k]; }

private:
    T *m_data = nullptr;
};

// The terms of one pair, padded with zero terms to the vector width: term c adds
// a_c exp(i (kx_c x + ky_c y + rz_c)), and belongs to the spectral component at plane
// offset slot_c = q nx + p.
class TermTable {
public:
    explicit TermTable(int components);
    // What the constructor allocates.
    static std::size_t bytes(std::size_t components);

    void clear();
    void append(double kx, double ky, double rz, const cpx &a, int slot);
    bool empty() const { return m_count == 0; }
    int count() const { return m_count; }
    // Every a and rz finite, and small enough that no sum of them overflows.
    bool isFinite() const;
    // The padded table for samples with |x| <= xMax and |y| <= yMax.
    PhaseTerms terms(double xMax, double yMax);
    // a_c exp(i rz_c) in place of a_c: the coefficients of the FFT evaluation. The table no
    // longer serves the direct sum afterwards.
    void toCoefficients(PhasorFn phasor);
    const double *re() const { return m_ar.data(); }
    const double *im() const { return m_ai.data(); }
    const int *slots() const { return m_slot.data(); }

private:
    std::size_t m_capacity;
    int m_count = 0;
    double m_kxMax = 0.0, m_kyMax = 0.0, m_rzMax = 0.0, m_aMax = 0.0;
    bool m_finite = true;
    HostBuffer<double> m_kx, m_ky, m_rz, m_ar, m_ai;
    HostBuffer<int> m_slot;
};

// One axis of n samples: rows of coefficients b_p summed into every sample s,
//   out(s) = sum_p b_p exp(i K[p] P[s]),
// by FFTs, exactly to rounding, for the grids of the propagation: K[p] = fl(p' df) with p'
// in FFT order and P[s] = fl(m dx) with m = s - n/2. There the phase is
//   K[p] P[s] = 2 pi p' m / n - delta p' m - p' df g_m - m dx e_p   (+ e_p g_m, negligible)
// with delta = 2 pi / n - df dx (6.2831853 is not 2 pi) and e_p, g_m the grids' roundings,
// exact by fused multiply-adds. With u = p'/Mp, v = m/Mm (Mp, Mm the largest |p'|, |m|)
// and C_k = (-i delta Mp Mm)^k / k!:
//   out(m) = sum_k C_k v^k [T_k(m) - i df g_m Mp T_{k+1}(m) - i m V_k(m)]
//   T_k = DFT^-1[b_p u_p^k],   V_k = DFT^-1[b_p dx e_p u_p^k]   (unnormalised, size n)
// each series cut where its first omitted term falls below 1e-18 of the coefficients; the
// rest of the roundings' expansion is of order 1e-32 n^2. Outputs are kept in FFT order:
// sample s at u = (s - n/2) mod n (outputIndex).
class AxisSum {
public:
    // Rows or columns are transformed `block` at a time.
    AxisSum(const cpx *K, const double *P, int n, int block);
    ~AxisSum();
    AxisSum(const AxisSum &) = delete;
    AxisSum &operator=(const AxisSum &) = delete;
    // What the object allocates for n samples, its plans included.
    static std::size_t bytes(int n, int block);

    // The grids have the form above with finite steps (frequencies in either order of an odd
    // length) and the series converge within kMaxTerms, or n == 1 with a zero phase (the
    // sum is the coefficient itself).
    bool usable() const { return m_usable; }
    // Transforms of one row.
    int transforms() const { return m_nT + m_nV; }
    int size() const { return m_n; }
    int outputIndex(int s) const { return s >= m_c ? s - m_c : s - m_c + m_n; }

    // out = the sums of the rows of in, each row of n values (rows a multiple of the
    // block; work holds one block).
    void applyRows(const cpx *in, int rows, cpx *work, cpx *out);
    // The same along the columns of in, n rows of `columns` values (a multiple of the
    // block): out[u * columns + l] is the sum of column l at output u.
    void applyColumns(const cpx *in, int columns, cpx *work, cpx *out);

    // The rows or columns taken at once on an axis whose other side has `other` samples.
    static int block(int other);

    // Enough for any line a run can hold (up to 2^30 samples, D about 1.9).
    static constexpr int kMaxTerms = 32;

private:
    // The transform of a block of rows or columns in work, planned at its first use
    // (FFTW_MEASURE and the wisdom file), once per object.
    void transform(bool columns, cpx *work);
    // The input and output weights of transform t into m_inW and m_outW, from those of t - 1.
    void nextWeights(int t);

    int m_n, m_c, m_block;
    bool m_usable = false;
    int m_Kd = 0, m_Kg = 0;   // terms of the delta series and of the g_m series
    int m_nT = 0, m_nV = 0;   // transforms of the T and V series
    cpx m_C[kMaxTerms + 1];   // C_j
    HostBuffer<double> m_u, m_e;            // u_p and dx e_p, at input p
    HostBuffer<double> m_v, m_gamma, m_m;   // v, -df g_m Mp and m, at output u
    HostBuffer<double> m_inW, m_vPow;       // the transform at hand: input weights, v powers
    HostBuffer<cpx> m_outW;                 // and output weights
    std::unique_ptr<fftwrap::mfft1d> m_rowPlan, m_columnPlan;
};

// The field of one index pair by AxisSum along both axes:
//   E_c(i, j) = sum_q [sum_p B(p, q) exp(i KX[p] X[i])] exp(i KY[q] Y[j]),
//   B(p, q) = a_pq exp(i rz_pq),
// x first over the frequency rows q present in the plane's spectrum, then y over the columns
// i of the pair's samples (or y first over the frequency columns p, then x over the rows j),
// into the pair's samples.
class FourierSum {
public:
    FourierSum(const cpx *KX, const double *X, const cpx *KY, const double *Y, int nx, int ny,
               PhasorFn phasor);
    ~FourierSum();
    FourierSum(const FourierSum &) = delete;
    FourierSum &operator=(const FourierSum &) = delete;
    // What the object allocates for an nx by ny grid, its plans included.
    static MemoryNeed bytes(int nx, int ny);
    // Whether the evaluation can pay for its plans on some pair of an nx by ny grid over
    // nz planes, that is on the pair most in its favour: the whole plane, every component.
    static bool canPay(int nx, int ny, int nz);

    // Both axes usable.
    bool usable() const { return m_x.usable() && m_y.usable(); }
    // The frequencies present in a plane, increasing, and the position of each among them
    // (-1 where absent). The arrays stay the caller's.
    void setSupport(const int *ps, const int *lp, int np, const int *qs, const int *lq, int nq);
    // Distinct columns and rows of the samples [begin, end), plane offsets j nx + i.
    void footprint(const int *begin, const int *end);
    // The cheaper order for the last footprint, and its cost, in nanoseconds.
    SumOrder cheaperOrder(int terms) const;
    double cost(SumOrder order, int terms) const;
    // Whether the pair of the last footprint is cheaper by FFTs than by the direct sum of
    // `terms` terms at each of its samples.
    bool pays(int terms) const;
    // E1 += E_c at the samples [begin, end) of the pair, whose footprint() was the last
    // taken; table holds its finite terms and is used up.
    void add(TermTable &table, const int *begin, const int *end, SumOrder order, cpx *E1);

private:
    void sumPair(const TermTable &table, const int *begin, const int *end, bool xFirst, cpx *E1);

    int m_nx, m_ny;
    PhasorFn m_phasor;
    AxisSum m_x, m_y;
    const int *m_ps = nullptr, *m_lp = nullptr, *m_qs = nullptr, *m_lq = nullptr;
    int m_np = 0, m_nq = 0;
    int m_stamp = 0;
    int m_ni = 0, m_nj = 0, m_samples = 0; // the last footprint
    HostBuffer<int> m_seenI, m_seenJ; // stamp of the last pair that used a column, row
    HostBuffer<int> m_listI, m_listJ; // a pair's columns and rows, increasing (sumPair)
    HostBuffer<int> m_posI, m_posJ;   // position of a column, row in those lists
    HostBuffer<cpx> m_coef, m_first, m_second; // planes, padded to whole blocks
    HostBuffer<cpx> m_work;                    // three blocks
};

#endif
