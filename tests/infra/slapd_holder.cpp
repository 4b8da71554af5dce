// Helper for SlapdFixture.DiesWithItsTestProcess: starts a server, prints
// "PID DIR" of it, then waits to be killed (at most 60 s).
#include <chrono>
#include <iostream>
#include <thread>

#include "slapd_fixture.h"
#include "test_tempdir.h"

int main() {
  dz::test::SlapdOptions o;
  o.ldif = {dz::test::kBaseLdif};
  dz::test::SlapdServer ds(o);
  std::string pid = dz::test::read_file(ds.dir() / "slapd.pid");
  std::cout << pid.substr(0, pid.find('\n')) << " " << ds.dir().string() << std::endl;
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}
