// A list that keeps its first N elements inside itself: most formats have
// a few conversions, and those cost no allocation.
#ifndef DZ_LIBWEXSTR_INLINE_LIST_H
#define DZ_LIBWEXSTR_INLINE_LIST_H

#include <array>
#include <cstddef>
#include <vector>

namespace dz::wexstr {

template <typename T, size_t N>
class InlineList {
 public:
  // May throw std::bad_alloc past the inline room.
  void push_back(const T &value) {
    if (size_ < N) {
      inline_[size_] = value;
    } else {
      overflow_.push_back(value);
    }
    ++size_;
  }
  void resize(size_t n) {
    overflow_.resize(n > N ? n - N : 0);
    for (size_t i = size_; i < n && i < N; ++i) inline_[i] = T{};
    size_ = n;
  }
  T &operator[](size_t i) { return i < N ? inline_[i] : overflow_[i - N]; }
  const T &operator[](size_t i) const { return i < N ? inline_[i] : overflow_[i - N]; }
  size_t size() const { return size_; }

 private:
  std::array<T, N> inline_{};
  std::vector<T> overflow_;
  size_t size_ = 0;
};

}  // namespace dz::wexstr

#endif
