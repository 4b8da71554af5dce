// Whether a directory server that a fixture started is ready: it answers
// a bind with success.
#pragma once

#include <cstdint>
#include <string>

namespace dz::test {

bool answers_anonymous_bind(const std::string& host, uint16_t port);
// The result code of a bind as dn, or -1 when no answer came. A bind with
// the fixture's own root password tells its server from another test's
// server that took the port first (that one answers 49).
int bind_result(const std::string& host, uint16_t port, const std::string& dn, const std::string& password);

}  // namespace dz::test
