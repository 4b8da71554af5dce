// CPU time of the whole client process (every thread), user and kernel
// apart, from getrusage. The servers are processes of their own and are
// not counted.
#ifndef DZ_BENCH_COMMON_PROCESS_CPU_H
#define DZ_BENCH_COMMON_PROCESS_CPU_H

#include <sys/resource.h>

namespace benchsummary {

struct ProcessCpu {
  double user_us = 0;
  double sys_us = 0;

  static ProcessCpu now() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return {static_cast<double>(ru.ru_utime.tv_sec) * 1e6 + static_cast<double>(ru.ru_utime.tv_usec),
            static_cast<double>(ru.ru_stime.tv_sec) * 1e6 + static_cast<double>(ru.ru_stime.tv_usec)};
  }
  ProcessCpu operator-(const ProcessCpu &o) const { return {user_us - o.user_us, sys_us - o.sys_us}; }
};

}  // namespace benchsummary

#endif
