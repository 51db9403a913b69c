// Per-pair evaluation of the spectrum sum: the term table of a pair, and the evaluation of
// its field by FFTs along x and y.
#include "wpm_sum.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "fftwrap.h"

// ---- terms of one pair ----

namespace {

std::size_t padded(const std::size_t n)
{
    const std::size_t w = kPhaseTermsPad;
    return (std::min(n, SIZE_MAX - w) + w - 1) / w * w;
}

// Sums of this many terms of this size stay far from overflow in any order.
constexpr double kSafeSum = 1e290;

} // namespace

TermTable::TermTable(const int components)
    : m_capacity(padded(components)), m_kx(m_capacity, "terms kx"), m_ky(m_capacity, "terms ky"),
      m_rz(m_capacity, "terms rz"), m_ar(m_capacity, "terms ar"), m_ai(m_capacity, "terms ai"),
      m_slot(m_capacity, "terms slot")
{
}

std::size_t TermTable::bytes(const std::size_t components)
{
    const std::size_t n = padded(components);
    return addBytes(mulBytes(5, HostBuffer<double>::bytes(n)), HostBuffer<int>::bytes(n));
}

void TermTable::clear()
{
    m_count = 0;
    m_kxMax = m_kyMax = m_rzMax = m_aMax = 0.0;
    m_finite = true;
}

void TermTable::append(const double kx, const double ky, const double rz, const cpx &a,
                       const int slot)
{
    m_kx[m_count] = kx;
    m_ky[m_count] = ky;
    m_rz[m_count] = rz;
    m_ar[m_count] = a.real();
    m_ai[m_count] = a.imag();
    m_slot[m_count] = slot;
    ++m_count;
    // Largest magnitudes; a NaN compares false and leaves them alone.
    m_kxMax = std::max(m_kxMax, std::fabs(kx));
    m_kyMax = std::max(m_kyMax, std::fabs(ky));
    if (std::fabs(rz) > m_rzMax)
        m_rzMax = std::fabs(rz);
    if (std::fabs(a.real()) > m_aMax)
        m_aMax = std::fabs(a.real());
    if (std::fabs(a.imag()) > m_aMax)
        m_aMax = std::fabs(a.imag());
    m_finite = m_finite && std::isfinite(rz) && std::isfinite(a.real()) && std::isfinite(a.imag());
}

bool TermTable::isFinite() const
{
    return m_finite && m_aMax * static_cast<double>(m_count) < kSafeSum;
}

PhaseTerms TermTable::terms(const double xMax, const double yMax)
{
    const int count = static_cast<int>(padded(m_count));
    for (int c = m_count; c < count; ++c) {
        m_kx[c] = 0.0;
        m_ky[c] = 0.0;
        m_rz[c] = 0.0;
        m_ar[c] = 0.0;
        m_ai[c] = 0.0;
    }
    const double phaseMax = m_kxMax * xMax + m_kyMax * yMax + m_rzMax;
    return PhaseTerms{m_kx.data(), m_ky.data(), m_rz.data(), m_ar.data(), m_ai.data(),
                      count,       phaseMax < 0.5 * kReduceBelow};
}

void TermTable::toCoefficients(const PhasorFn phasor)
{
    const int count = static_cast<int>(padded(m_count));
    for (int c = m_count; c < count; ++c) {
        m_rz[c] = 0.0;
        m_ar[c] = 0.0;
        m_ai[c] = 0.0;
    }
    phasor(m_rz.data(), m_ar.data(), m_ai.data(), count);
}


// ---- evaluation by FFTs ----

namespace {

// Series are cut where their first omitted term falls below this fraction of the
// coefficients.
constexpr double kSeriesTolerance = 1e-18;

// 2 pi in two parts, hi + lo.
constexpr double kTwoPiHi = 6.283185307179586;
constexpr double kTwoPiLo = 2.4492935982947064e-16;

// Terms j < count of sum_j scale D^j / j! until the next is below the tolerance; 0 where
// scale itself is.
int seriesTerms(const double scale, const double D)
{
    if (!(scale > kSeriesTolerance))
        return 0;
    int count = 1;
    double remainder = scale * D;
    while (remainder > kSeriesTolerance && count <= AxisSum::kMaxTerms) {
        ++count;
        remainder *= D / count;
    }
    return count;
}

// 2 pi / n - a b, with the product and 2 pi / n each held exactly enough in two doubles:
// the difference is a billionth of either, so their roundings would swamp it.
double phaseDefect(const int n, const double a, const double b)
{
    const double nn = n;
    const double tauHi = kTwoPiHi / nn;
    const double tauLo = (std::fma(-tauHi, nn, kTwoPiHi) + kTwoPiLo) / nn;
    const double abHi = a * b;
    const double abLo = std::fma(a, b, -abHi);
    const double s = tauHi - abHi;
    const double bb = s - tauHi;
    const double err = (tauHi - (s - bb)) + (-abHi - bb); // two-sum: s + err = tauHi - abHi
    return s + ((err + tauLo) - abLo);
}

} // namespace

AxisSum::AxisSum(const cpx *K, const double *P, const int n, const int block)
    : m_n(n), m_c(n / 2), m_block(block), m_u(n, "axis weights"), m_e(n, "axis weights"),
      m_v(n, "axis weights"), m_gamma(n, "axis weights"), m_m(n, "axis weights"),
      m_inW(n, "axis weights"), m_vPow(n, "axis weights"), m_outW(n, "axis weights")
{
    if (n == 1) {
        m_usable = K[0].real() * P[0] == 0.0;
        return;
    }
    if (n < 2)
        return;
    // The steps: P[c - 1] = -dx and K[n - 1] = -df, whichever order the frequencies take
    // (p' = -1 there on every length).
    const double dx = -P[m_c - 1];
    const double df = -K[n - 1].real();
    if (!std::isfinite(dx) || !std::isfinite(df) || dx == 0.0 || df == 0.0)
        return;

    // p' = p or p - n, whichever the grid holds; e_p = p' df - K[p] and g_m = m dx - P[s]
    // exactly, kept as the phases dx e_p and df g_m.
    double Mp = 0.0, eMax = 0.0, gMax = 0.0;
    for (int p = 0; p < n; ++p) {
        const double k = K[p].real();
        const double a = p, b = p - n;
        const double pPrime = k == a * df ? a : b;
        if (k != pPrime * df)
            return;
        m_u[p] = pPrime; // divided by Mp below
        m_e[p] = dx * std::fma(pPrime, df, -k);
        Mp = std::max(Mp, std::fabs(pPrime));
        eMax = std::max(eMax, std::fabs(m_e[p]));
    }
    const double Mm = m_c;
    for (int u = 0; u < n; ++u) {
        const int s = u < n - m_c ? u + m_c : u + m_c - n; // the sample with m = u mod n
        const double m = s - m_c;
        if (P[s] != m * dx)
            return;
        m_m[u] = m;
        m_v[u] = m / Mm;
        m_gamma[u] = -df * std::fma(m, dx, -P[s]) * Mp;
        gMax = std::max(gMax, std::fabs(m_gamma[u]));
    }
    for (int p = 0; p < n; ++p)
        m_u[p] /= Mp;

    const double delta = phaseDefect(n, df, dx);
    const double D = std::fabs(delta) * Mp * Mm;
    m_Kd = seriesTerms(1.0, D); // the delta series alone
    m_Kg = seriesTerms(gMax, D); // the g_m terms, through T_{k+1}
    m_nV = seriesTerms(eMax * Mm, D); // the e_p terms, V_k
    m_nT = std::max(m_Kd, m_Kg > 0 ? m_Kg + 1 : 0);
    if (!std::isfinite(D) || m_nT > kMaxTerms || m_nV > kMaxTerms)
        return;
    // C_j = (-i delta Mp Mm)^j / j!
    m_C[0] = cpx(1.0, 0.0);
    for (int j = 1; j <= kMaxTerms; ++j)
        m_C[j] = m_C[j - 1] * cpx(0.0, -delta * Mp * Mm / j);
    m_usable = true;
}

AxisSum::~AxisSum() = default;

std::size_t AxisSum::bytes(const int n, const int block)
{
    // Seven rows of doubles and one of complex values, and the two plans.
    const std::size_t rows = 7 * HostBuffer<double>::bytes(n) + HostBuffer<cpx>::bytes(n);
    return n < 2 ? rows : rows + 2 * fftwrap::mfft1d::bytes(n, block, false);
}

int AxisSum::block(const int other) { return std::max(1, std::min(8, other)); }

// The weights of transform t, from those of t - 1 (each series starts afresh):
//   T_j: in u_p^j,          out [j < Kd] C_j v^j + [1 <= j <= Kg] i gamma C_{j-1} v^{j-1}
//   V_j: in dx e_p u_p^j,   out -i m C_j v^j
// with vPow = v^(j-1) on entry for T_j, v^j for V_j.
void AxisSum::nextWeights(const int t)
{
    const int n = m_n;
    const bool ofV = t >= m_nT;
    const int j = ofV ? t - m_nT : t;
    double *in = m_inW.data(), *vPow = m_vPow.data();
    cpx *out = m_outW.data();
    if (j == 0) {
        for (int p = 0; p < n; ++p)
            in[p] = ofV ? m_e[p] : 1.0;
        for (int u = 0; u < n; ++u) {
            vPow[u] = 1.0;
            out[u] = ofV ? cpx(0.0, -m_m[u]) : cpx(1.0, 0.0);
        }
        return;
    }
    for (int p = 0; p < n; ++p)
        in[p] *= m_u[p];
    if (ofV) {
        for (int u = 0; u < n; ++u) {
            vPow[u] *= m_v[u];
            out[u] = cpx(0.0, -m_m[u]) * m_C[j] * vPow[u];
        }
        return;
    }
    const cpx Cj = j < m_Kd ? m_C[j] : cpx(0.0, 0.0);
    const cpx Cg = j <= m_Kg ? m_C[j - 1] : cpx(0.0, 0.0);
    for (int u = 0; u < n; ++u) {
        out[u] = (Cj * m_v[u] + cpx(0.0, m_gamma[u]) * Cg) * vPow[u];
        vPow[u] *= m_v[u];
    }
}

void AxisSum::transform(const bool columns, cpx *work)
{
    std::unique_ptr<fftwrap::mfft1d> &plan = columns ? m_columnPlan : m_rowPlan;
    if (!plan) {
        const unsigned n = m_n, b = m_block;
        plan.reset(columns ? new fftwrap::mfft1d(n, +1, b, b, 1) : new fftwrap::mfft1d(n, +1, b, 1, n));
    }
    plan->fft(work);
}

namespace {

// x = a w: n groups of perWeight complex values (interleaved doubles), group p times w[p].
void weighValues(const double *a, const double *w, const int n, const int perWeight, double *x)
{
    for (int p = 0; p < n; ++p) {
        const double wp = w[p];
        const std::size_t k0 = 2 * static_cast<std::size_t>(p) * perWeight;
        for (int b = 0; b < 2 * perWeight; ++b)
            x[k0 + b] = a[k0 + b] * wp;
    }
}

// o = W x, or o += W x: n groups of perWeight complex values, group u times the complex W[u].
void accumulate(const cpx *W, const double *x, const int n, const int perWeight, const bool first,
                double *o)
{
    for (int u = 0; u < n; ++u) {
        const double wr = W[u].real(), wi = W[u].imag();
        const std::size_t k0 = 2 * static_cast<std::size_t>(u) * perWeight;
        for (int b = 0; b < perWeight; ++b) {
            const double re = wr * x[k0 + 2 * b] - wi * x[k0 + 2 * b + 1];
            const double im = wr * x[k0 + 2 * b + 1] + wi * x[k0 + 2 * b];
            o[k0 + 2 * b] = first ? re : o[k0 + 2 * b] + re;
            o[k0 + 2 * b + 1] = first ? im : o[k0 + 2 * b + 1] + im;
        }
    }
}

} // namespace

// Each transform t of a block: work = in w_t (w_t = u^j, or dx e_p u^j), the FFTs, then
//   out(u) (+)= W_t(u) work(u),
// a block at a time, so that its values stay in cache across the transforms.
void AxisSum::applyRows(const cpx *in, const int rows, cpx *work, cpx *out)
{
    const int n = m_n, B = m_block;
    if (n == 1) {
        std::memcpy(static_cast<void *>(out), in, static_cast<std::size_t>(rows) * sizeof(cpx));
        return;
    }
    double *x = reinterpret_cast<double *>(work);
    for (int r0 = 0; r0 < rows; r0 += B) {
        for (int t = 0; t < transforms(); ++t) {
            nextWeights(t);
            for (int r = 0; r < B; ++r) {
                const std::size_t row = static_cast<std::size_t>(r0 + r) * n;
                weighValues(reinterpret_cast<const double *>(in + row), m_inW.data(), n, 1,
                            x + 2 * static_cast<std::size_t>(r) * n);
            }
            transform(false, work);
            for (int r = 0; r < B; ++r)
                accumulate(m_outW.data(), x + 2 * static_cast<std::size_t>(r) * n, n, 1, t == 0,
                           reinterpret_cast<double *>(out + static_cast<std::size_t>(r0 + r) * n));
        }
    }
}

// The same on a block of columns, gathered once into a compact block (n rows of B) and
// scattered once at the end: work holds three blocks.
void AxisSum::applyColumns(const cpx *in, const int columns, cpx *work, cpx *out)
{
    const int n = m_n, B = m_block;
    if (n == 1) {
        std::memcpy(static_cast<void *>(out), in, static_cast<std::size_t>(columns) * sizeof(cpx));
        return;
    }
    const std::size_t blockValues = static_cast<std::size_t>(n) * B;
    double *x = reinterpret_cast<double *>(work);
    cpx *gathered = work + blockValues;
    double *sum = reinterpret_cast<double *>(work + 2 * blockValues);
    for (int l0 = 0; l0 < columns; l0 += B) {
        for (int p = 0; p < n; ++p)
            std::memcpy(static_cast<void *>(gathered + static_cast<std::size_t>(p) * B),
                        in + static_cast<std::size_t>(p) * columns + l0, B * sizeof(cpx));
        for (int t = 0; t < transforms(); ++t) {
            nextWeights(t);
            weighValues(reinterpret_cast<const double *>(gathered), m_inW.data(), n, B, x);
            transform(true, work);
            accumulate(m_outW.data(), x, n, B, t == 0, sum);
        }
        for (int u = 0; u < n; ++u)
            std::memcpy(static_cast<void *>(out + static_cast<std::size_t>(u) * columns + l0),
                        sum + 2 * static_cast<std::size_t>(u) * B, B * sizeof(cpx));
    }
}

// ---- the field of a pair ----

namespace {

// Cost model, in nanoseconds on one core (measured: a KVM guest with AVX-512, FFTW 3.3.10):
// a term summed directly at one sample, a point of an FFT per log2 of its size (along rows,
// along strided columns), a value weighed and accumulated around an FFT, a value set, moved
// or added between the steps, a term made a coefficient (its sin and cos), and what each
// pair pays regardless.
constexpr double kDirectCost = 1.5;
constexpr double kFftRowCost = 0.25;
constexpr double kFftColumnCost = 0.4;
constexpr double kWeighCost = 1.0;
constexpr double kMoveCost = 1.0;
constexpr double kTermCost = 5.0;
constexpr double kPairCost = 500.0;
// What the plans of a call cost at least: made from the wisdom file, the file then written
// whole and synced, twice.
constexpr double kPlansCost = 2e6;

std::size_t roundUp(const std::size_t rows, const std::size_t block) { return (rows + block - 1) / block * block; }

// One pass along an axis of n samples over `lines` rows or columns, taken `block` at a
// time; the columns are gathered and scattered besides.
double passCost(const int n, const int transforms, const int lines, const int block, const bool columns)
{
    const double values = static_cast<double>(roundUp(lines, block)) * n;
    if (n < 2)
        return kMoveCost * values;
    const double fft = (columns ? kFftColumnCost : kFftRowCost) * std::log2(static_cast<double>(n));
    const double perValue = transforms * (fft + kWeighCost);
    return values * (perValue + (columns ? 3 : 1) * kMoveCost);
}

std::size_t planeValues(const int nx, const int ny)
{
    // Either order: rows padded to whole blocks of the axis summed.
    const std::size_t x = static_cast<std::size_t>(nx), y = static_cast<std::size_t>(ny);
    return std::max(roundUp(y, AxisSum::block(ny)) * x, roundUp(x, AxisSum::block(nx)) * y);
}

// Column and row of increasing plane offsets, without a division per sample.
class RowWalk {
public:
    explicit RowWalk(const int nx) : m_nx(nx) {}
    void next(const int s, int &i, int &j)
    {
        while (s - m_start >= m_nx) {
            m_start += m_nx;
            ++m_row;
        }
        i = s - m_start;
        j = m_row;
    }

private:
    int m_nx, m_start = 0, m_row = 0;
};

// Three blocks of rows or columns of either axis.
std::size_t workValues(const int nx, const int ny)
{
    return 3 * std::max(static_cast<std::size_t>(AxisSum::block(ny)) * nx,
                        static_cast<std::size_t>(AxisSum::block(nx)) * ny);
}

} // namespace

FourierSum::FourierSum(const cpx *KX, const double *X, const cpx *KY, const double *Y,
                       const int nx, const int ny, const PhasorFn phasor)
    : m_nx(nx), m_ny(ny), m_phasor(phasor), m_x(KX, X, nx, AxisSum::block(ny)),
      m_y(KY, Y, ny, AxisSum::block(nx)),
      m_seenI(nx, "columns seen"), m_seenJ(ny, "rows seen"), m_listI(nx, "columns"),
      m_listJ(ny, "rows"), m_posI(nx, "column positions"), m_posJ(ny, "row positions"),
      m_coef(usable() ? planeValues(nx, ny) : 0, "sum coefficients"),
      m_first(usable() ? planeValues(nx, ny) : 0, "sum first pass"),
      m_second(usable() ? planeValues(nx, ny) : 0, "sum second pass"),
      m_work(usable() ? workValues(nx, ny) : 0, "sum work")
{
    std::fill(m_seenI.data(), m_seenI.data() + nx, 0);
    std::fill(m_seenJ.data(), m_seenJ.data() + ny, 0);
}

FourierSum::~FourierSum() = default;

MemoryNeed FourierSum::bytes(const int nx, const int ny)
{
    const std::size_t lists = 3 * (HostBuffer<int>::bytes(nx) + HostBuffer<int>::bytes(ny));
    const std::size_t planes = mulBytes(3, HostBuffer<cpx>::bytes(planeValues(nx, ny)));
    const std::size_t work = HostBuffer<cpx>::bytes(workValues(nx, ny));
    const std::size_t axes = AxisSum::bytes(nx, AxisSum::block(ny)) + AxisSum::bytes(ny, AxisSum::block(nx));
    return wholeBuffer(addBytes(addBytes(lists, addBytes(planes, work)), axes));
}

void FourierSum::setSupport(const int *ps, const int *lp, const int np, const int *qs,
                            const int *lq, const int nq)
{
    m_ps = ps;
    m_lp = lp;
    m_np = np;
    m_qs = qs;
    m_lq = lq;
    m_nq = nq;
}

void FourierSum::footprint(const int *begin, const int *end)
{
    if (++m_stamp == INT_MAX) {
        std::fill(m_seenI.data(), m_seenI.data() + m_nx, 0);
        std::fill(m_seenJ.data(), m_seenJ.data() + m_ny, 0);
        m_stamp = 1;
    }
    int columns = 0, rows = 0;
    RowWalk walk(m_nx);
    for (const int *s = begin; s != end; ++s) {
        int i, j;
        walk.next(*s, i, j);
        if (m_seenI[i] != m_stamp) {
            m_seenI[i] = m_stamp;
            ++columns;
        }
        if (m_seenJ[j] != m_stamp) {
            m_seenJ[j] = m_stamp;
            ++rows;
        }
    }
    m_ni = columns;
    m_nj = rows;
    m_samples = static_cast<int>(end - begin);
}

double FourierSum::cost(const SumOrder order, const int terms) const
{
    // x first: the rows q that hold terms along x, then the pair's columns along y; y first
    // the other way round.
    const bool xFirst = order != SumOrder::YFirst;
    const AxisSum &a = xFirst ? m_x : m_y;
    const AxisSum &b = xFirst ? m_y : m_x;
    const int firstLines = xFirst ? m_nq : m_np;
    const int secondLines = xFirst ? m_ni : m_nj;
    return kPairCost + kTermCost * terms + kMoveCost * m_samples +
           passCost(a.size(), a.transforms(), firstLines, AxisSum::block(b.size()), false) +
           passCost(b.size(), b.transforms(), secondLines, AxisSum::block(a.size()), true);
}

bool FourierSum::pays(const int terms) const
{
    const double direct = kDirectCost * static_cast<double>(m_samples) * static_cast<double>(padded(terms));
    return cost(cheaperOrder(terms), terms) < direct;
}

SumOrder FourierSum::cheaperOrder(const int terms) const
{
    return cost(SumOrder::XFirst, terms) <= cost(SumOrder::YFirst, terms) ? SumOrder::XFirst
                                                                           : SumOrder::YFirst;
}

bool FourierSum::canPay(const int nx, const int ny, const int nz)
{
    // The pair of the whole plane with every component, on every step: where its savings do
    // not pay for the plans, no pair's do (the direct sum's cost grows with samples times
    // terms, the FFTs' with the lines). Three transforms a line, the fewest a grid of a run
    // takes (most take four, long lines more).
    if (nx < 1 || ny < 1 || nz < 2)
        return false;
    const double samples = static_cast<double>(nx) * ny;
    const double fourier = kPairCost + (kTermCost + kMoveCost) * samples +
                           passCost(nx, 3, ny, AxisSum::block(ny), false) +
                           passCost(ny, 3, nx, AxisSum::block(nx), true);
    const double direct = kDirectCost * samples * static_cast<double>(padded(static_cast<std::size_t>(samples)));
    return (nz - 1) * (direct - fourier) > kPlansCost;
}

void FourierSum::add(TermTable &table, const int *begin, const int *end, SumOrder order, cpx *E1)
{
    if (order == SumOrder::Cheaper)
        order = cheaperOrder(table.count());
    table.toCoefficients(m_phasor);
    sumPair(table, begin, end, order == SumOrder::XFirst, E1);
}

// With a the axis summed first and b the second (x and y, or y and x):
//   coef[lv][pa]   = B at the frequency pa along a and the lv-th present frequency along b
//   first[lv][ua]  = sum over pa along a                 (rows, AxisSum a)
//   second[pb][ls] = first[lv][ua(s)], s the pair's ls-th sample coordinate along a
//   coef[ub][ls]   = sum over pb along b                 (columns, AxisSum b)
// and each sample (s, t) of the pair adds coef[ub(t)][ls(s)].
void FourierSum::sumPair(const TermTable &table, const int *begin, const int *end,
                         const bool xFirst, cpx *E1)
{
    AxisSum &a = xFirst ? m_x : m_y;
    AxisSum &b = xFirst ? m_y : m_x;
    const int na = a.size(), nb = b.size();
    const int *freqB = xFirst ? m_qs : m_ps; // present frequencies along b
    const int *posFreqB = xFirst ? m_lq : m_lp;
    const int nv = xFirst ? m_nq : m_np;
    const int rows = static_cast<int>(roundUp(nv, AxisSum::block(nb)));

    // Sample coordinates along a, increasing, with their positions.
    const int *seen = xFirst ? m_seenI.data() : m_seenJ.data();
    int *list = xFirst ? m_listI.data() : m_listJ.data();
    int *pos = xFirst ? m_posI.data() : m_posJ.data();
    int ns = 0;
    for (int s = 0; s < na; ++s)
        if (seen[s] == m_stamp) {
            pos[s] = ns;
            list[ns++] = s;
        }
    const int columns = static_cast<int>(roundUp(ns, AxisSum::block(na)));

    cpx *coef = m_coef.data();
    std::fill(coef, coef + static_cast<std::size_t>(rows) * na, cpx(0.0, 0.0));
    const double *re = table.re();
    const double *im = table.im();
    const int *slot = table.slots();
    for (int c = 0; c < table.count(); ++c) {
        const int q = slot[c] / m_nx;
        const int p = slot[c] - q * m_nx;
        const int pa = xFirst ? p : q, pb = xFirst ? q : p;
        coef[static_cast<std::size_t>(posFreqB[pb]) * na + pa] = cpx(re[c], im[c]);
    }
    a.applyRows(coef, rows, m_work.data(), m_first.data());

    cpx *second = m_second.data();
    std::fill(second, second + static_cast<std::size_t>(nb) * columns, cpx(0.0, 0.0));
    for (int ls = 0; ls < ns; ++ls) // the lists hold output positions from here on
        list[ls] = a.outputIndex(list[ls]);
    for (int lv = 0; lv < nv; ++lv) {
        const cpx *row = m_first.data() + static_cast<std::size_t>(lv) * na;
        cpx *dst = second + static_cast<std::size_t>(freqB[lv]) * columns;
        for (int ls = 0; ls < ns; ++ls)
            dst[ls] = row[list[ls]];
    }
    b.applyColumns(second, columns, m_work.data(), coef);

    RowWalk walk(m_nx);
    for (const int *s = begin; s != end; ++s) {
        int i, j;
        walk.next(*s, i, j);
        const int sa = xFirst ? i : j, sb = xFirst ? j : i;
        E1[*s] += coef[static_cast<std::size_t>(b.outputIndex(sb)) * columns + pos[sa]];
    }
}
