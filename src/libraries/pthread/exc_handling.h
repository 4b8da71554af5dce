/* Failures inside the thread layer travel as C++ exceptions; each public
 * operation runs its work through dzpt::guarded, which turns them into an
 * errno result. Thread exit is an exception of its own that nothing but
 * the thread's start routine may stop. */
#ifndef DZ_PTHREAD_EXC_HANDLING_H
#define DZ_PTHREAD_EXC_HANDLING_H

#include <cerrno>
#include <cxxabi.h>
#include <new>
#include <system_error>

namespace dzpt {

// A failure with the errno value the caller is to see.
struct Error {
  int code;
};

[[noreturn]] inline void raise(int code) { throw Error{code}; }

// Unwinds a thread the layer started back to its start routine. Public
// operations let it pass; catching it elsewhere breaks dzpt_exit.
struct ThreadExit {
  void *value;
};

template <class Work>
int guarded(Work &&work) {
  try {
    return work();
  } catch (const ThreadExit &) {
    throw;
  } catch (abi::__forced_unwind &) {
    // pthread_exit or pthread_cancel unwinding a thread: must go on.
    throw;
  } catch (const Error &e) {
    return e.code;
  } catch (const std::bad_alloc &) {
    return ENOMEM;
  } catch (const std::system_error &e) {
    if (e.code().category() == std::generic_category() ||
        e.code().category() == std::system_category())
      return e.code().value() > 0 ? e.code().value() : EINVAL;
    return EINVAL;
  } catch (...) {
    return EINTR;
  }
}

}  // namespace dzpt

#endif
