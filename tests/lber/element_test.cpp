// Element life cycle: flatten, init2, write, reset and the value helpers.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include "ber_test_util.h"

using namespace bertest;

namespace {

// Covers elements from creation to release: filling, flattening, copying, rewinding and freeing
// them, along with the berval helpers. Ownership is the common thread, and leaks or double frees
// show only under AddressSanitizer. The last two tests do the reverse and are skipped there: each
// forks a child with a capped address space, so that large allocations fail, and checks the errors
// that come back.
TEST(Element, FreshElementIsEmptyAndFast) {
  BerPtr ber(fber_alloc());
  ASSERT_NE(ber, nullptr);
  EXPECT_EQ(ber->ber_options & LBER_OPT_FAST_ELEMENT, LBER_OPT_FAST_ELEMENT);
  EXPECT_EQ(ber->ber_tag, LBER_DEFAULT);
  EXPECT_EQ(ber->ber_end - ber->ber_buf, 6144);
  EXPECT_EQ(ber->ber_rwptr, nullptr);
  EXPECT_EQ(ber->ber_no_xlate, nullptr);
  EXPECT_EQ(ber->ber_version, nullptr);
  EXPECT_EQ(ber->ber_sos->depth, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ber->ber_sos) % alignof(fber_seqstack), 0u);
  fber_free(nullptr);
}

TEST(Element, FlattenCopiesWithNul) {
  BerPtr ber(fber_alloc());
  ASSERT_EQ(fber_printf(ber.get(), "s", "hi"), 0);
  struct berval *bv = nullptr;
  ASSERT_EQ(fber_flatten(ber.get(), &bv), 0);
  ASSERT_EQ(bv->bv_len, 4u);
  EXPECT_EQ(Bytes(bv->bv_val, bv->bv_val + 4), hex("04 02 68 69"));
  // The NUL sits after the 4 counted octets.
  EXPECT_EQ(bv->bv_val[4], '\0');
  ber_free_berval(bv);

  // A null element flattens to an empty berval and counts as success, whereas a null place for the
  // result is an error.
  ASSERT_EQ(fber_flatten(nullptr, &bv), 0);
  EXPECT_EQ(bv->bv_len, 0u);
  EXPECT_EQ(bv->bv_val, nullptr);
  ber_free_berval(bv);
  EXPECT_EQ(fber_flatten(ber.get(), nullptr), -1);
}

TEST(Element, Init2ReadsACopy) {
  Bytes data = hex("30 84 00 00 00 03 02 01 09");
  BerPtr ber = reader(data);
  ASSERT_NE(ber, nullptr);
  data.assign(data.size(), 0);  // the element must not share the caller's bytes
  ber_int_t v = 0;
  EXPECT_EQ(fber_scanf(ber.get(), "{i}", &v), LBER_INTEGER);
  EXPECT_EQ(v, 9);
  EXPECT_EQ(ber->ber_ptr, ber->ber_end);
  EXPECT_EQ(ber->ber_rwptr, nullptr);

  // A null pointer with a nonzero length is refused, but with length 0 it gives a valid element
  // that has nothing to read.
  struct berval bad = {3, nullptr};
  EXPECT_EQ(fber_init2(&bad), nullptr);
  struct berval empty = {0, nullptr};
  BerPtr none(fber_init2(&empty));
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(fber_peek_tag(none.get(), nullptr), LBER_ERROR);
}

TEST(Element, WriteAppendsAndResetTurnsIntoReader) {
  // The element is created without any requested room, yet the writes must still fit.
  BerPtr ber(fber_alloc_sized(0));
  EXPECT_EQ(fber_write(ber.get(), "\x02\x01", 2), 2);
  EXPECT_EQ(fber_write(ber.get(), "\x2A", 1), 1);
  EXPECT_EQ(fber_write(ber.get(), nullptr, 0), 0);
  EXPECT_EQ(fber_write(ber.get(), nullptr, 4), -1);
  EXPECT_EQ(fber_write(nullptr, "x", 1), -1);
  // A leftover position in the middle of the buffer must be cleared by the reset.
  ber->ber_rwptr = ber->ber_buf + 1;
  fber_reset(ber.get(), 1);
  EXPECT_EQ(ber->ber_rwptr, nullptr);
  ber_int_t v = 0;
  // The two writes joined up as 02 01 2A, an integer with the value 42.
  EXPECT_EQ(fber_get_long(ber.get(), &v), LBER_INTEGER);
  EXPECT_EQ(v, 42);

  fber_reset(ber.get(), 1);  // read again from the start
  fber_reset(ber.get(), 0);  // ...or skip to the end
  EXPECT_EQ(fber_get_long(ber.get(), &v), LBER_ERROR);
}

TEST(Element, SessionCopiesBelongToTheElement) {
  BerPtr ber(fber_alloc());
  ASSERT_EQ(fber_set_session_copies(ber.get(), 1, 3), 0);
  ASSERT_EQ(fber_set_session_copies(ber.get(), 0, 2), 0);  // replaces, no leak
  // The arguments land in order, the flag in ber_no_xlate and the number in ber_version. The test
  // never frees either, since the element owns them.
  EXPECT_EQ(*ber->ber_no_xlate, 0u);
  EXPECT_EQ(*ber->ber_version, 2);
  EXPECT_EQ(fber_set_session_copies(nullptr, 0, 3), -1);
}

TEST(Element, InstalledBufferIsOwnedAndFreedEvenWhenBufMoved) {
  BerPtr ber(fber_alloc_sized(0));
  char *buf = fber_install_buffer(ber.get(), 10);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(ber->ber_end - ber->ber_buf, 10);
  // Index 10 is past ber_end, so the block has room for one NUL beyond the size asked for.
  EXPECT_EQ(buf[10], '\0');
  ber->ber_buf = buf + 4;  // a half-read PDU leaves ber_buf inside the block
  ber.reset();             // must free the block itself (AddressSanitizer checks)
}

TEST(Element, BervalHelpers) {
  struct berval src = {3, const_cast<char *>("a\0b")};
  struct berval *dup = ber_dup_berval(&src);
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(dup->bv_len, 3u);
  EXPECT_EQ(std::memcmp(dup->bv_val, "a\0b", 4), 0);
  struct berval empty = {0, nullptr};
  struct berval *dup_empty = ber_dup_berval(&empty);
  ASSERT_NE(dup_empty, nullptr);
  // An empty berval with a null pointer is duplicated into a real, empty string.
  EXPECT_EQ(dup_empty->bv_val[0], '\0');
  struct berval bad = {2, nullptr};
  EXPECT_EQ(ber_dup_berval(&bad), nullptr);
  EXPECT_EQ(ber_dup_berval(nullptr), nullptr);

  auto **array = static_cast<struct berval **>(malloc(3 * sizeof(struct berval *)));
  array[0] = dup;
  array[1] = dup_empty;
  array[2] = nullptr;
  // Frees the two duplicates as well as the array, so neither may be freed on its own afterwards.
  ber_free_berval_array(array);
  ber_free_berval_array(nullptr);
  ber_free_berval(nullptr);
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__ itself, while Clang is asked through __has_feature. That test
// is nested because a preprocessor without __has_feature could not parse it.
#define DZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DZ_ASAN 1
#endif
#endif

// Runs body in a child whose address space may grow by only `headroom`
// bytes, so that large allocations fail for real.
template <typename F>
void with_little_memory(size_t headroom, F body) {
  // The limit applies to the whole process, so it is set in a child and disappears with it.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The first number in statm is the total size of the address space in pages, the quantity that
    // RLIMIT_AS limits.
    unsigned long pages = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f == nullptr || fscanf(f, "%lu", &pages) != 1) _exit(2);
    fclose(f);
    rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    struct rlimit lim = {now + headroom, now + headroom};
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(2);
    // _exit leaves without running the parent's exit handlers in the child. A gtest failure
    // recorded there would be lost, so body reports through its return value; status 2 means the
    // setup failed.
    _exit(body() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal, such as a crash on a null pointer, fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Element, AllocationFailuresAreCleanErrors) {
#ifdef DZ_ASAN
  GTEST_SKIP() << "address-space limits do not mix with AddressSanitizer";
#else
  constexpr size_t kMB = 1u << 20;
  // The 256 MB must hold two chunks of 100 MB but not three; the steps below depend on that and on
  // their order.
  with_little_memory(256 * kMB, [] {
    const ber_len_t chunk = 100 * kMB;
    bool ok = fber_alloc_sized(int(1000 * kMB)) == nullptr;
    char *big = static_cast<char *>(malloc(chunk));
    BerElement *ber = fber_alloc();
    if (big == nullptr || ber == nullptr) return false;
    memset(big, 'b', chunk);
    ok = ok && fber_write(ber, big, chunk) == ber_slen_t(chunk);  // ~200 MB in use
    ok = ok && fber_printf(ber, "o", big, chunk) == -1;            // growth needs 200 more
    struct berval *flat = reinterpret_cast<struct berval *>(1);
    // The flat copy would be a third chunk beside big and the element's own buffer.
    ok = ok && fber_flatten(ber, &flat) == -1 && flat == nullptr;
    // Releasing this buffer makes the room that the first fber_init2 copy needs.
    fber_free(ber);
    struct berval large = {chunk, big};
    BerElement *a = fber_init2(&large);
    BerElement *b = fber_init2(&large);  // the second copy does not fit
    ok = ok && a != nullptr && b == nullptr;
    fber_free(a);
    free(big);
    return ok;
  });
#endif
}

// A copy that cannot be made fails the item, stores none and leaves ber_ptr
// at the contents of the value that failed.
TEST(Element, DecodingWithoutMemoryStopsAtTheValue) {
#ifdef DZ_ASAN
  GTEST_SKIP() << "address-space limits do not mix with AddressSanitizer";
#else
  constexpr size_t kMB = 1u << 20;
  // The headroom fits the 100 MB input block but no second copy of the value.
  with_little_memory(150 * kMB, [] {
    const uint32_t n = 100 * kMB;
    // The extra 6 octets are the inner header, 04 84 and four length octets. With the outer header
    // the block comes to n + 12.
    const uint32_t set_len = n + 6;
    // 30 84 <n + 6>, then 04 84 <n> and n bytes: a set of one large value.
    auto *block = static_cast<unsigned char *>(malloc(size_t(n) + 12));
    BerElement *ber = fber_alloc_sized(0);
    if (block == nullptr || ber == nullptr) return false;
    const unsigned char head[12] = {0x30, 0x84, uint8_t(set_len >> 24), uint8_t(set_len >> 16),
                                    uint8_t(set_len >> 8), uint8_t(set_len), 0x04, 0x84,
                                    uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    memcpy(block, head, sizeof head);
    char *data = reinterpret_cast<char *>(block);
    // Points the element at the block again before each attempt: offset 6 is the value's header,
    // offset 0 the set's.
    auto at = [&](size_t offset) {
      ber->ber_buf = data;
      ber->ber_ptr = data + offset;
      ber->ber_end = data + size_t(n) + 12;
    };
    bool ok = true;
    at(6);
    struct berval *one = reinterpret_cast<struct berval *>(1);
    ok = ok && fber_scanf(ber, "O", &one) == LBER_ERROR && one == nullptr && ber->ber_ptr == data + 12;
    at(6);
    char *text = reinterpret_cast<char *>(1);
    ok = ok && fber_scanf(ber, "a", &text) == LBER_ERROR && text == nullptr && ber->ber_ptr == data + 12;
    at(6);
    struct berval raw = {1, reinterpret_cast<char *>(1)};
    ok = ok && fber_scanf(ber, "o", &raw) == LBER_ERROR && raw.bv_val == nullptr && ber->ber_ptr == data + 12;
    at(0);
    struct berval **values = nullptr;
    // The small pointer array can still be allocated, so it is returned with NULL as its first
    // entry and has to be freed.
    ok = ok && fber_scanf(ber, "V", &values) == LBER_ERROR && values != nullptr && values[0] == nullptr &&
         ber->ber_ptr == data + 12;
    ber_free_berval_array(values);
    at(0);
    char **strings = nullptr;
    ok = ok && fber_scanf(ber, "v", &strings) == LBER_ERROR && strings != nullptr && strings[0] == nullptr &&
         ber->ber_ptr == data + 12;
    free(strings);
    // The block is only lent to the element and is freed separately, so the element lets go of it
    // first.
    ber->ber_buf = ber->ber_ptr = ber->ber_end = nullptr;
    fber_free(ber);
    free(block);
    return ok;
  });
#endif
}

}  // namespace
