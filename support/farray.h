// Column-major multi-dimensional arrays with per-dimension lower bounds.
//
// farray<T, N> owns its storage; fview<T, N> looks at storage owned elsewhere
// (a BLAS work array, a slice of a larger buffer).  Both index as a(i, j, ...)
// with the first index varying fastest, so the storage is what BLAS and LAPACK
// expect and code reads like the formulas it implements:
//
//     farray<double, 2> a({1, k}, {1, n});   // a(1..k, 1..n)
//     farray<float, 1> w(28);                // w(1..28)
//
// Index checks are compiled in when FARRAY_BOUNDS_CHECK is defined (the
// sanitizer build); the release build indexes without them.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace da::farr {

// Storage for the arrays.  Blocks of BIG_BLOCK bytes or more are mapped
// directly, aligned to 2 MiB and marked for huge pages: the large arrays of a
// run (grid store, observation store) then cost one page fault per 2 MiB
// instead of per 4 KiB, and, since the system hands them out zeroed, no fill
// pass when they are shaped (farray::shape).  Smaller blocks come from malloc
// and are filled by the array.  Elements constructed without arguments are
// default-initialised: only shape does that, on zeroed memory, where it equals
// value initialisation (zero) for numbers and plain structs.
namespace detail {
constexpr std::size_t BIG_BLOCK = std::size_t{16} << 20;
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
void* map_zeroed(std::size_t bytes);
void unmap(void* p, std::size_t bytes) noexcept;
}  // namespace detail

template <class T>
struct block_allocator {
  using value_type = T;
  block_allocator() = default;
  template <class U>
  block_allocator(const block_allocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T) / 2) throw std::bad_array_new_length();
    if (n * sizeof(T) >= detail::BIG_BLOCK) return static_cast<T*>(detail::map_zeroed(n * sizeof(T)));
    void* p = std::malloc(n ? n * sizeof(T) : 1);
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) >= detail::BIG_BLOCK)
      detail::unmap(p, n * sizeof(T));
    else
      std::free(p);
  }
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
  template <class U>
  bool operator==(const block_allocator<U>&) const noexcept {
    return true;
  }
};

// Inclusive index range lo..hi of one dimension.
struct range {
  int lo = 1;
  int hi = 0;
  range() = default;
  range(int n) : lo(1), hi(n) {}  // 1..n
  range(int l, int h) : lo(l), hi(h) {}
  int extent() const { return hi >= lo ? hi - lo + 1 : 0; }
};

template <int N>
class layout {
 public:
  layout() {
    lo_.fill(1);
    ext_.fill(0);
    stride_.fill(0);
  }
  explicit layout(const std::array<range, N>& r) {
    std::ptrdiff_t s = 1;
    offset_ = 0;
    for (int d = 0; d < N; ++d) {
      lo_[d] = r[d].lo;
      ext_[d] = r[d].extent();
      stride_[d] = s;
      offset_ += s * lo_[d];
      s *= ext_[d];
    }
    size_ = static_cast<std::size_t>(s);
  }

  std::size_t size() const { return size_; }
  int lbound(int d) const { return lo_[d - 1]; }
  int ubound(int d) const { return lo_[d - 1] + ext_[d - 1] - 1; }
  int extent(int d) const { return ext_[d - 1]; }
  std::ptrdiff_t stride(int d) const { return stride_[d - 1]; }

  template <class... I>
  std::ptrdiff_t offset(I... idx) const {
    static_assert(sizeof...(I) == N, "wrong number of indices");
    const std::array<int, N> ii{static_cast<int>(idx)...};
    std::ptrdiff_t o = -offset_;
    for (int d = 0; d < N; ++d) {
#ifdef FARRAY_BOUNDS_CHECK
      if (ii[d] < lo_[d] || ii[d] >= lo_[d] + ext_[d]) {
        std::fprintf(stderr, "farray: index %d of dimension %d outside %d..%d\n", ii[d], d + 1,
                     lo_[d], lo_[d] + ext_[d] - 1);
        std::abort();
      }
#endif
      o += stride_[d] * ii[d];
    }
    return o;
  }

 private:
  std::array<int, N> lo_{};
  std::array<int, N> ext_{};
  std::array<std::ptrdiff_t, N> stride_{};
  std::ptrdiff_t offset_ = 0;
  std::size_t size_ = 0;
};

template <class T, int N>
class fview {
 public:
  fview() = default;
  fview(T* data, const std::array<range, N>& r) : lay_(r), data_(data) {}
  fview(T* data, range r1) requires(N == 1) : fview(data, std::array<range, 1>{r1}) {}
  fview(T* data, range r1, range r2) requires(N == 2)
      : fview(data, std::array<range, 2>{r1, r2}) {}
  fview(T* data, range r1, range r2, range r3) requires(N == 3)
      : fview(data, std::array<range, 3>{r1, r2, r3}) {}
  fview(T* data, range r1, range r2, range r3, range r4) requires(N == 4)
      : fview(data, std::array<range, 4>{r1, r2, r3, r4}) {}
  // A read-only view of the same elements: fview<double, N> passes where
  // fview<const double, N> is asked for.
  template <class U>
    requires std::is_same_v<T, const U>
  fview(const fview<U, N>& v) : fview(v.data(), v.ranges()) {}

  // The index range of every dimension.
  std::array<range, N> ranges() const {
    std::array<range, N> r;
    for (int d = 1; d <= N; ++d) r[d - 1] = range(lbound(d), ubound(d));
    return r;
  }

  template <class... I>
  T& operator()(I... idx) const {
    return data_[lay_.offset(idx...)];
  }
  T* data() const { return data_; }
  std::size_t size() const { return lay_.size(); }
  int lbound(int d) const { return lay_.lbound(d); }
  int ubound(int d) const { return lay_.ubound(d); }
  int extent(int d) const { return lay_.extent(d); }
  std::ptrdiff_t stride(int d) const { return lay_.stride(d); }
  T* begin() const { return data_; }
  T* end() const { return data_ + size(); }
  void fill(const T& v) const { std::fill(begin(), end(), v); }

 private:
  layout<N> lay_;
  T* data_ = nullptr;
};

template <class T, int N>
class farray {
 public:
  farray() = default;
  explicit farray(const std::array<range, N>& r, const T& init = T()) { resize(r, init); }
  // One range per dimension; a plain integer n means 1..n.
  explicit farray(range r1) requires(N == 1) : farray(std::array<range, 1>{r1}) {}
  farray(range r1, range r2) requires(N == 2) : farray(std::array<range, 2>{r1, r2}) {}
  farray(range r1, range r2, range r3) requires(N == 3)
      : farray(std::array<range, 3>{r1, r2, r3}) {}
  farray(range r1, range r2, range r3, range r4) requires(N == 4)
      : farray(std::array<range, 4>{r1, r2, r3, r4}) {}
  farray(range r1, range r2, range r3, range r4, range r5) requires(N == 5)
      : farray(std::array<range, 5>{r1, r2, r3, r4, r5}) {}

  void resize(const std::array<range, N>& r, const T& init = T()) {
    lay_ = layout<N>(r);
    data_.assign(lay_.size(), init);
  }
  // Fresh storage with every element value-initialised (zero for numbers),
  // without a fill pass when it is large: for arrays filled afterwards.  The
  // old storage is freed first, so the two never exist together.
  void shape(const std::array<range, N>& r) {
    clear();
    const layout<N> lay(r);
    if (lay.size() * sizeof(T) >= detail::BIG_BLOCK)
      data_ = storage(lay.size());  // mapped pages, already zero
    else
      data_.assign(lay.size(), T());
    lay_ = lay;
  }
  void shape(range r1) requires(N == 1) { shape(std::array<range, 1>{r1}); }
  void shape(range r1, range r2) requires(N == 2) { shape(std::array<range, 2>{r1, r2}); }
  void shape(range r1, range r2, range r3, range r4, range r5) requires(N == 5) {
    shape(std::array<range, 5>{r1, r2, r3, r4, r5});
  }
  // Keeps elements whose last index is at most hi (the leading part of the
  // storage) and drops the rest, without moving or reallocating anything.
  void truncate_last(int hi) {
    std::array<range, N> r = ranges();
    if (hi >= r[N - 1].hi) return;
    r[N - 1].hi = hi;
    lay_ = layout<N>(r);
    data_.resize(lay_.size());
  }
  void resize(range r1) requires(N == 1) { resize(std::array<range, 1>{r1}); }
  void resize(range r1, range r2) requires(N == 2) { resize(std::array<range, 2>{r1, r2}); }
  void resize(range r1, range r2, range r3) requires(N == 3) {
    resize(std::array<range, 3>{r1, r2, r3});
  }
  void resize(range r1, range r2, range r3, range r4) requires(N == 4) {
    resize(std::array<range, 4>{r1, r2, r3, r4});
  }
  void resize(range r1, range r2, range r3, range r4, range r5) requires(N == 5) {
    resize(std::array<range, 5>{r1, r2, r3, r4, r5});
  }
  // Frees the storage; the array becomes empty.
  void clear() {
    data_.clear();
    data_.shrink_to_fit();
    lay_ = layout<N>();
  }
  bool allocated() const { return !data_.empty(); }

  template <class... I>
  T& operator()(I... idx) {
    return data_[lay_.offset(idx...)];
  }
  template <class... I>
  const T& operator()(I... idx) const {
    return data_[lay_.offset(idx...)];
  }

  T* data() { return data_.data(); }
  const T* data() const { return data_.data(); }
  std::size_t size() const { return lay_.size(); }
  int lbound(int d) const { return lay_.lbound(d); }
  int ubound(int d) const { return lay_.ubound(d); }
  int extent(int d) const { return lay_.extent(d); }
  std::ptrdiff_t stride(int d) const { return lay_.stride(d); }
  T* begin() { return data_.data(); }
  T* end() { return data_.data() + data_.size(); }
  const T* begin() const { return data_.data(); }
  const T* end() const { return data_.data() + data_.size(); }
  void fill(const T& v) { std::fill(data_.begin(), data_.end(), v); }

  fview<T, N> view() { return fview<T, N>(data_.data(), ranges()); }
  fview<const T, N> view() const { return fview<const T, N>(data_.data(), ranges()); }
  operator fview<T, N>() { return view(); }
  operator fview<const T, N>() const { return view(); }

  std::array<range, N> ranges() const {
    std::array<range, N> r;
    for (int d = 1; d <= N; ++d) r[d - 1] = range(lbound(d), ubound(d));
    return r;
  }

 private:
  using storage = std::vector<T, block_allocator<T>>;
  layout<N> lay_;
  storage data_;
};

}  // namespace da::farr

namespace da {
using farr::farray;
using farr::fview;
using farr::range;
}  // namespace da
