/*
 * Sends one simple bind over a fresh TCP connection and returns the result code of the answer; the
 * anonymous check is the same bind with an empty name and password.
 */
#include "server_probe.h"

#include <chrono>

#include "ldap_pdu.h"
#include "test_net.h"

namespace dz::test {

using namespace std::chrono_literals;

bool answers_anonymous_bind(const std::string& host, uint16_t port) { return bind_result(host, port, "", "") == 0; }

int bind_result(const std::string& host, uint16_t port, const std::string& dn, const std::string& password) {
  UniqueFd fd = connect_tcp(host, port, 500ms);
  if (!fd.valid() || !send_all(fd.get(), pdu::simple_bind_request(1, dn, password))) return -1;
  std::string reply;
  pdu::Header h;
  if (!recv_exact(fd.get(), 2, reply, 2000ms)) return -1;
  // Reading byte by byte stops exactly at the end of the header, so the length computed below is
  // what is still missing.
  while (pdu::parse_header(reply, 1 << 16, h) == pdu::Parse::need_more)
    if (!recv_exact(fd.get(), 1, reply, 2000ms)) return -1;
  if (pdu::parse_header(reply, 1 << 16, h) != pdu::Parse::ok ||
      !recv_exact(fd.get(), h.total() - reply.size(), reply, 2000ms))
    return -1;
  int rc = pdu::result_code(reply);
  send_all(fd.get(), pdu::unbind_request(2));
  return rc;
}

}  // namespace dz::test
