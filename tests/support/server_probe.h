// Whether a directory server that a fixture started is ready: it answers
// an anonymous bind with success.
#pragma once

#include <cstdint>
#include <string>

namespace dz::test {

bool answers_anonymous_bind(const std::string& host, uint16_t port);

}  // namespace dz::test
