/*
 * Clusters points bottom-up by the distance between centroids and writes the merges as a
 * dendrogram. linkage gives each node but the lowest active one a nearest lower-numbered candidate
 * and keeps those distances in a heap; it takes the closest pair, replaces it by a new node at the
 * weighted centroid, and repeats until one node is left. An entry whose candidate has gone is
 * searched again only when it reaches the top. Distances stay squared until the C entry point
 * takes their roots. A NaN distance reaches that entry point as an exception and becomes a status.
 */
#include "Vocalith/Diarizer/Offline/FastClusterWrapper/FastClusterWrapper.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <limits>
#include <new>
#include <vector>

namespace {

// Thrown inside the routine only, when a distance comes out NaN.
struct NaNDistance {};

// Squared Euclidean distance, summed over the components in order with fused multiply-add. On
// processors with an FMA unit a clone of this loop uses it directly instead of calling fma(); the
// fused result is the same either way.
__attribute__((target_clones("fma", "default"))) double fusedSquaredDistance(const double* a, const double* b,
                                                                             std::size_t dim) {
    double sum = 0;
    for (std::size_t k = 0; k < dim; ++k) {
        const double d = a[k] - b[k];
        sum = std::fma(d, d, sum);
    }
    return sum;
}

#if defined(__x86_64__)
// The four components k … k + 3 of four rows, as four vectors of one component each.
__attribute__((target("avx,fma"), always_inline)) inline void transposedColumns(const double* r0, const double* r1,
                                                                                const double* r2, const double* r3,
                                                                                std::size_t k, __m256d* c) {
    const __m256d x0 = _mm256_loadu_pd(r0 + k), x1 = _mm256_loadu_pd(r1 + k);
    const __m256d x2 = _mm256_loadu_pd(r2 + k), x3 = _mm256_loadu_pd(r3 + k);
    // The unpacks pair rows within each 128-bit half: t0 holds r0[k], r1[k], r0[k + 2], r1[k + 2].
    // Joining the low halves of t0 and t2 (0x20) gives component k of all four rows, joining their
    // high halves (0x31) component k + 2; t1 and t3 give k + 1 and k + 3.
    const __m256d t0 = _mm256_unpacklo_pd(x0, x1), t1 = _mm256_unpackhi_pd(x0, x1);
    const __m256d t2 = _mm256_unpacklo_pd(x2, x3), t3 = _mm256_unpackhi_pd(x2, x3);
    c[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
    c[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
    c[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
    c[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// Eight squared distances from `a` at once, four candidates to a vector: each lane is one candidate's
// own chain, the same fused sum in component order as fusedSquaredDistance, so each result is
// bit-equal to it; the two vectors' chains and the four lanes overlap instead of one multiply-add
// waiting on the last. Rows are read four components at a time and transposed into lanes.
__attribute__((target("avx,fma"))) void fusedSquaredDistances8(const double* a, const double* const* b, std::size_t dim,
                                                               double* out) {
    __m256d low = _mm256_setzero_pd();
    __m256d high = _mm256_setzero_pd();
    std::size_t k = 0;
    for (; k + 4 <= dim; k += 4) {
        __m256d lowColumns[4], highColumns[4];
        transposedColumns(b[0], b[1], b[2], b[3], k, lowColumns);
        transposedColumns(b[4], b[5], b[6], b[7], k, highColumns);
        for (std::size_t j = 0; j < 4; ++j) {
            const __m256d x = _mm256_broadcast_sd(a + k + j);
            const __m256d dl = _mm256_sub_pd(x, lowColumns[j]);
            const __m256d dh = _mm256_sub_pd(x, highColumns[j]);
            low = _mm256_fmadd_pd(dl, dl, low);
            high = _mm256_fmadd_pd(dh, dh, high);
        }
    }
    for (; k < dim; ++k) {
        const __m256d x = _mm256_broadcast_sd(a + k);
        // _mm256_set_pd takes its highest lane first, so the reversed list puts b[0] in lane 0,
        // matching the transposed columns and the order of out.
        const __m256d dl = _mm256_sub_pd(x, _mm256_set_pd(b[3][k], b[2][k], b[1][k], b[0][k]));
        const __m256d dh = _mm256_sub_pd(x, _mm256_set_pd(b[7][k], b[6][k], b[5][k], b[4][k]));
        low = _mm256_fmadd_pd(dl, dl, low);
        high = _mm256_fmadd_pd(dh, dh, high);
    }
    _mm256_storeu_pd(out, low);
    _mm256_storeu_pd(out + 4, high);
}

bool vectorFusedMultiplyAdd() {
    // Guards fusedSquaredDistances8, which is built for AVX and FMA whatever the processor and
    // would fault without them. The answer is found on the first call and kept.
    static const bool available = __builtin_cpu_supports("avx") && __builtin_cpu_supports("fma");
    return available;
}
#else
void fusedSquaredDistances8(const double*, const double* const*, std::size_t, double*) {}
bool vectorFusedMultiplyAdd() { return false; }
#endif

// Points and merged centroids, each node's size.
class CentroidDissimilarity {
public:
    // Needs n ≥ 1. n points and n − 1 merges make 2n − 1 nodes, and each point starts with size 1.
    // The points are borrowed and must outlive this object; merged_ is never resized, so pointers
    // from row stay valid.
    CentroidDissimilarity(const double* points, std::size_t n, std::size_t dim)
        : points_(points), n_(n), dim_(dim), merged_((n - 1) * dim), sizes_(2 * n - 1, 1.0) {}

    const double* row(std::size_t node) const {
        return node < n_ ? points_ + node * dim_ : merged_.data() + (node - n_) * dim_;
    }
    double size(std::size_t node) const { return sizes_[node]; }

    double squaredDistance(std::size_t u, std::size_t v) const {
        const double sum = fusedSquaredDistance(row(u), row(v), dim_);
        if (std::isnan(sum)) throw NaNDistance{};
        return sum;
    }

    static constexpr std::size_t block = 8;

    // The squared distances from u to the nodes vs[0 … count), count ≤ block; each as squaredDistance gives it.
    void squaredDistances(std::size_t u, const std::size_t* vs, std::size_t count, double* out) const {
        if (count < block / 2 || !vectorFusedMultiplyAdd()) {
            for (std::size_t t = 0; t < count; ++t) out[t] = squaredDistance(u, vs[t]);
            return;
        }
        const double* rows[block];
        // The vector routine reads eight rows whatever count is, so a short block repeats its last
        // node: with count = 6, rows 6 and 7 are vs[5] again. out must therefore have room for
        // eight results, though only the first count are meant for the caller.
        for (std::size_t t = 0; t < block; ++t) rows[t] = row(vs[t < count ? t : count - 1]);
        fusedSquaredDistances8(row(u), rows, dim_, out);
        for (std::size_t t = 0; t < count; ++t)
            if (std::isnan(out[t])) throw NaNDistance{};
    }

    void merge(std::size_t a, std::size_t b, std::size_t m) {
        const double* ca = row(a);
        const double* cb = row(b);
        const double sa = sizes_[a];
        const double sb = sizes_[b];
        const double total = sa + sb;
        double* cm = merged_.data() + (m - n_) * dim_;
        // Size-weighted mean of the two centroids. Components 2 and 6 with sizes 1 and 3 give (2 ×
        // 1 + 6 × 3) / 4 = 5.
        for (std::size_t k = 0; k < dim_; ++k) cm[k] = std::fma(ca[k], sa, cb[k] * sb) / total;
        sizes_[m] = total;
    }

private:
    const double* points_;
    std::size_t n_;
    std::size_t dim_;
    std::vector<double> merged_;
    std::vector<double> sizes_;
};

// The nodes still unmerged, in increasing number.
class ActiveList {
public:
    static constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

    ActiveList(std::size_t n, std::size_t capacity)
        : next_(capacity, none), previous_(capacity, none), active_(capacity, false) {
        for (std::size_t i = 0; i < n; ++i) append(i);
    }

    std::size_t first() const { return first_; }
    std::size_t next(std::size_t node) const { return next_[node]; }
    bool contains(std::size_t node) const { return active_[node]; }

    // The order is not checked here: the node must be higher than those already listed. linkage
    // appends n + s at step s, and nearestBelow relies on the order to stop at its limit.
    void append(std::size_t node) {
        previous_[node] = last_;
        next_[node] = none;
        if (last_ == none)
            first_ = node;
        else
            next_[last_] = node;
        last_ = node;
        active_[node] = true;
    }

    void remove(std::size_t node) {
        const std::size_t p = previous_[node];
        const std::size_t q = next_[node];
        if (p == none)
            first_ = q;
        else
            next_[p] = q;
        if (q == none)
            last_ = p;
        else
            previous_[q] = p;
        active_[node] = false;
    }

private:
    std::vector<std::size_t> next_;
    std::vector<std::size_t> previous_;
    std::vector<bool> active_;
    std::size_t first_ = none;
    std::size_t last_ = none;
};

// Min-heap of node numbers ordered by their recorded distance.
class binary_min_heap {
public:
    // Keeps a reference to the caller's distances, so that vector must outlive the heap. A value
    // raised from outside must be followed by siftDownNode before the heap is used again; a
    // lowered one would need a move up, which that call does not make. position_ is the inverse of
    // heap_: heap_[position_[x]] == x for each node x in the heap.
    binary_min_heap(std::vector<double>& values, std::size_t capacity)
        : values_(values), heap_(capacity), position_(capacity, 0) {}

    // Nodes 1 … count: node k + 1 at position k, then heapified.
    void build(std::size_t count) {
        size_ = count;
        for (std::size_t k = 0; k < count; ++k) {
            heap_[k] = k + 1;
            position_[k + 1] = k;
        }
        // Positions from size_ / 2 on are leaves, so sifting starts at the last parent: with five
        // entries that is position 1, then 0.
        for (std::size_t p = size_ / 2; p-- > 0;) siftDown(p);
    }

    std::size_t top() const { return heap_[0]; }

    void siftDownNode(std::size_t node) { siftDown(position_[node]); }

    void remove(std::size_t node) {
        const std::size_t p = position_[node];
        const double removed = values_[node];
        --size_;
        if (p == size_) return;
        const std::size_t moved = heap_[size_];
        place(moved, p);
        // The last entry fills the hole and may come from another branch, so it can be smaller
        // than the parent there as well as larger than the children. Comparing it with the removed
        // value tells which way the order can be broken.
        if (values_[moved] <= removed)
            siftUp(p);
        else
            siftDown(p);
    }

    // `y` takes `x`'s position with the value v.
    void replace(std::size_t x, std::size_t y, double v) {
        const std::size_t p = position_[x];
        const double old = values_[x];
        values_[y] = v;
        place(y, p);
        if (v <= old)
            siftUp(p);
        else
            siftDown(p);
    }

private:
    void place(std::size_t node, std::size_t p) {
        heap_[p] = node;
        position_[node] = p;
    }
    void swap(std::size_t p, std::size_t q) {
        const std::size_t a = heap_[p];
        const std::size_t b = heap_[q];
        place(b, p);
        place(a, q);
    }
    double value(std::size_t p) const { return values_[heap_[p]]; }

    void siftDown(std::size_t p) {
        for (;;) {
            const std::size_t l = 2 * p + 1;
            if (l >= size_) return;
            const std::size_t r = l + 1;
            std::size_t child;
            // The parent sinks only below a strictly smaller child, and between equal children the
            // left one rises. With 5 over 3 and 4, the 3 comes up; with 5 over 5 and 5, nothing
            // moves.
            if (value(l) >= value(p)) {
                if (r < size_ && value(r) < value(p))
                    child = r;
                else
                    return;
            } else {
                child = (r < size_ && value(r) < value(l)) ? r : l;
            }
            swap(p, child);
            p = child;
        }
    }

    void siftUp(std::size_t p) {
        while (p > 0) {
            const std::size_t parent = (p - 1) / 2;
            if (!(value(p) < value(parent))) return;
            swap(p, parent);
            p = parent;
        }
    }

    std::vector<double>& values_;
    std::vector<std::size_t> heap_;
    std::vector<std::size_t> position_;
    std::size_t size_ = 0;
};

// a is the heap node and b its candidate, so b < a; distance is the squared one.
struct Merge {
    std::size_t a;
    std::size_t b;
    double distance;
};

// The nearest active node, below `limit`, of `node`, scanning from the list start; the lowest
// number wins ties. Sets `distance`.
std::size_t nearestBelow(const CentroidDissimilarity& d, const ActiveList& active, std::size_t node, std::size_t limit,
                         double& distance) {
    std::size_t best = ActiveList::none;
    double bestDistance = std::numeric_limits<double>::infinity();
    std::size_t nodes[CentroidDissimilarity::block];
    double distances[CentroidDissimilarity::block];
    std::size_t j = active.first();
    while (j != ActiveList::none && j < limit) {
        std::size_t count = 0;
        for (; count < CentroidDissimilarity::block && j != ActiveList::none && j < limit; j = active.next(j))
            nodes[count++] = j;
        d.squaredDistances(node, nodes, count, distances);
        // The test against none accepts the first node even at infinite distance; without it,
        // overflowed distances would leave no result although nodes exist. The strict comparison
        // over rising numbers keeps the lowest node on a tie.
        for (std::size_t t = 0; t < count; ++t)
            if (best == ActiveList::none || distances[t] < bestDistance) {
                best = nodes[t];
                bestDistance = distances[t];
            }
    }
    distance = bestDistance;
    return best;
}

std::vector<Merge> linkage(const double* points, std::size_t n, std::size_t dim) {
    const std::size_t nodes = 2 * n - 1;
    CentroidDissimilarity d(points, n, dim);
    ActiveList active(n, nodes);
    std::vector<std::size_t> candidate(nodes, ActiveList::none);
    std::vector<double> distance(nodes, 0.0);

    std::size_t below[CentroidDissimilarity::block];
    double belowDistances[CentroidDissimilarity::block];
    for (std::size_t i = 1; i < n; ++i) {
        std::size_t best = 0;
        double bestDistance = 0;
        for (std::size_t j = 0; j < i;) {
            const std::size_t count = std::min(CentroidDissimilarity::block, i - j);
            for (std::size_t t = 0; t < count; ++t) below[t] = j + t;
            d.squaredDistances(i, below, count, belowDistances);
            for (std::size_t t = 0; t < count; ++t, ++j)
                if (j == 0 || belowDistances[t] < bestDistance) {
                    best = j;
                    bestDistance = belowDistances[t];
                }
        }
        candidate[i] = best;
        distance[i] = bestDistance;
    }

    // Built only once distance is filled, because it orders by that same vector. Node 0 gets no
    // entry, which is why candidate[0] is never read.
    binary_min_heap heap(distance, nodes);
    heap.build(n - 1);

    std::vector<Merge> merges;
    merges.reserve(n - 1);
    for (std::size_t s = 0; s + 1 < n; ++s) {
        const std::size_t m = n + s;
        std::size_t a = heap.top();
        // A recorded distance is a lower bound: nodes added later have higher numbers, so the
        // active nodes below a can only become fewer and its nearest distance can only grow. A
        // stale entry at the top is therefore searched again and sifted down, and a top whose
        // candidate is still active is the true minimum.
        while (!active.contains(candidate[a])) {
            candidate[a] = nearestBelow(d, active, a, a, distance[a]);
            heap.siftDownNode(a);
            a = heap.top();
        }
        const std::size_t b = candidate[a];
        // Both must go before the search for m, or m could find one of its own parts.
        active.remove(a);
        active.remove(b);
        merges.push_back({a, b, distance[a]});
        // After the last merge no other node is left for the new one to pair with, so its
        // centroid, search and heap entry are skipped.
        if (s + 2 == n) break;

        d.merge(a, b, m);
        double mDistance = 0;
        candidate[m] = nearestBelow(d, active, m, m, mDistance);
        const std::size_t first = active.first();
        // The lowest active node has no lower neighbour and so no entry. If b was that node, the
        // node now first must give up its entry; otherwise b's own goes. Merging 2 with 0 out of
        // 0, 1, 2, 3 makes 1 the first: 1's entry is dropped and 4 takes over 2's place.
        heap.remove(b > first ? b : first);
        heap.replace(a, m, mDistance);
        active.append(m);
    }
    return merges;
}

}  // namespace

extern "C" uint32_t fastcluster_compute_centroid_linkage(const double* points, uint64_t n, uint64_t dim, double* output,
                                                         uint64_t capacity) {
    if (points == nullptr || output == nullptr) return FASTCLUSTER_INVALID_ARGUMENT;
    if (n == 0) return FASTCLUSTER_OK;
    if (dim == 0) return FASTCLUSTER_INVALID_ARGUMENT;
    constexpr uint64_t limit = uint64_t{1} << 31;
    // Below 2^31 neither 4 × (n − 1) nor 2n − 1 can overflow 64 bits.
    if (n >= limit || dim >= limit) return FASTCLUSTER_TOO_LARGE;
    if (capacity < 4 * (n - 1)) return FASTCLUSTER_CAPACITY;
    if (n == 1) return FASTCLUSTER_OK;
    // The merged centroids need (n − 1) × dim doubles: more than the address space holds is as
    // out of memory as an allocation that fails.
    if ((n - 1) > std::numeric_limits<std::size_t>::max() / sizeof(double) / dim) return FASTCLUSTER_OUT_OF_MEMORY;
    try {
        const auto merges = linkage(points, static_cast<std::size_t>(n), static_cast<std::size_t>(dim));
        // Allocated before the first row is written, so a failure here leaves output untouched.
        std::vector<double> sizes(static_cast<std::size_t>(2 * n - 1), 1.0);
        for (std::size_t s = 0; s < merges.size(); ++s) {
            const Merge& merge = merges[s];
            const double size = sizes[merge.a] + sizes[merge.b];
            sizes[static_cast<std::size_t>(n) + s] = size;
            double* row = output + 4 * s;
            row[0] = static_cast<double>(merge.a < merge.b ? merge.a : merge.b);
            row[1] = static_cast<double>(merge.a < merge.b ? merge.b : merge.a);
            row[2] = std::sqrt(merge.distance);
            row[3] = size;
        }
        return FASTCLUSTER_OK;
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so it has to be caught ahead of the general
        // clause.
        return FASTCLUSTER_OUT_OF_MEMORY;
    } catch (const NaNDistance&) {
        return FASTCLUSTER_FAILED;
    } catch (const std::exception&) {
        return FASTCLUSTER_FAILED;
    } catch (...) {
        return FASTCLUSTER_UNKNOWN;
    }
}
