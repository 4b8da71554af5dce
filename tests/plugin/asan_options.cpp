// Linked into the test programs that dlopen the plug-in module.
// LeakSanitizer of this toolchain (clang 14, glibc 2.36) misreads the
// dynamic TLS of a module loaded with dlopen and can crash at exit; with
// this it leaves dynamic TLS alone and still finds leaks everywhere else.
#if defined(__SANITIZE_ADDRESS__)
#define DZ_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DZ_TEST_ASAN 1
#endif
#endif

#ifdef DZ_TEST_ASAN
extern "C" const char *__asan_default_options() { return "intercept_tls_get_addr=0"; }
#endif
