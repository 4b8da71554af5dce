// One process's SSL environment, driven step by step from the command line:
// the tests run it once per case with the environment of the case, since
// client initialisation happens once per process. Each step prints one line.
//
//   init KEYDB|- PASSWORD|-|@FILE TIMEOUT   ldap_ssl_client_init
//   sslinit                                 ldap_ssl_init, then unbind
//   fips N | suiteb TEXT|- | sigalg TEXT|-  the mode setters
//   settings                                the process-wide settings
//   envenum ID | envbuf ID | envnum ID                 read back from the environment
//   envgetters                              the option 64-66 getters via a handle
//   envoptions                              options 64-66 of an SSL session
//   soc PROTOCOLS|- CIPHER|- CIPHER_EX|-    protocols on a fresh secure socket
//   threads N                               N threads make and free SSL sessions
//                                           while setting the modes
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "didizuvo/ldap.h"
#include "libldap/ldap_int.h"
#include "libldap/ldap_ssl_env.h"
#include "libldap/ldap_ssl_state.h"

namespace {

// A lone "-" stands for a null pointer, which the command line can't express. Other text, the
// empty string included, comes back as the same argv pointer, uncopied.
const char *arg_or_null(const char *a) { return std::string(a) == "-" ? nullptr : a; }

// "@FILE" yields the first line of FILE without its newline; a lone "@" is too short for that and
// is taken literally. A file that can't be opened leaves line empty, so the result is an empty
// password and no error. "-" comes back unchanged and main turns it into null.
std::string password_arg(const char *a) {
  std::string s = a;
  if (s.size() > 1 && s[0] == '@') {
    std::ifstream in(s.substr(1));
    std::string line;
    std::getline(in, line);
    return line;
  }
  return s;
}

// Dereferences zek() unchecked, so callers first make sure that the toolkit is loaded. The value
// is printed when rc is 0, otherwise the status takes its place on the line.
void print_enum(zek_handle h, int id) {
  int value = -1;
  zek_status rc = dz::ssl::zek()->zek_attribute_get_enum(h, id, &value);
  if (rc == 0)
    std::printf("enum %d=%d\n", id, value);
  else
    std::printf("enum %d rc=%d\n", id, rc);
}

void print_buffer(zek_handle h, int id) {
  char *value = nullptr;
  int length = 0;
  zek_status rc = dz::ssl::zek()->zek_attribute_get_buffer(h, id, &value, &length);
  // The length is passed as the precision, so the value needs no terminating null byte.
  if (rc == 0)
    std::printf("buf %d=%.*s\n", id, length, value);
  else
    std::printf("buf %d rc=%d\n", id, rc);
}

// Takes ownership of text and releases it with std::free, so the text must come from malloc or be
// null.
void print_text(const char *name, char *text) {
  std::printf("%s=%s\n", name, text != nullptr ? text : "(null)");
  std::free(text);
}

// Applies the protocol settings to a socket that is opened but never connected, then reads them
// back attribute by attribute. A failing setClientProtocols is just printed and the attributes are
// still read; the return value is 1 when no socket could be opened.
int socket_step(const char *protocols, const char *cipher, const char *cipher_ex) {
  const LDAPZekEntryPoints *z = dz::ssl::zek();
  zek_handle soc = nullptr;
  if (z == nullptr || z->zek_secure_soc_open(dz::ssl::current_env_handle(), &soc) != 0) {
    std::printf("soc open failed\n");
    return 1;
  }
  int rc = dz::ssl::setClientProtocols(soc, protocols, cipher, nullptr, cipher_ex);
  std::printf("soc rc=%d\n", rc);
  for (int id : {ZEK_PROTOCOL_SSLV3, ZEK_PROTOCOL_TLSV1, ZEK_PROTOCOL_TLSV11, ZEK_PROTOCOL_TLSV12}) print_enum(soc, id);
  for (int id : {ZEK_V3_CIPHER_SPECS, ZEK_TLSV10_CIPHER_SPECS, ZEK_TLSV11_CIPHER_SPECS, ZEK_TLSV12_CIPHER_SPECS})
    print_buffer(soc, id);
  z->zek_secure_soc_close(&soc);
  return 0;
}

// Sessions share the environment reference while the plug-in's pattern
// (set the modes, then make a session) runs on every thread.
void threads_step(int n) {
  std::vector<std::thread> threads;
  // Sized before the first thread starts, so it never reallocates, and each thread writes its own
  // element, so no lock is needed. n must not be negative, because the cast would make it a huge
  // size.
  std::vector<int> made(static_cast<size_t>(n), 0);
  for (int t = 0; t < n; ++t)
    threads.emplace_back([t, &made] {
      for (int i = 0; i < 200; ++i) {
        // Odd and even rounds set different lists, so the setting really changes while other
        // threads are making sessions.
        ldap_ssl_set_extn_sigalg(i % 2 ? "ECDSA+SHA256" : "RSA-PSS+SHA256:ECDSA+SHA256");
        ldap_ssl_set_fips_mode_np(0);
        LDAP *ld = ldap_ssl_init("127.0.0.1", 636, nullptr);
        // A failed session is left out of the count: with 4 threads, anything below made=800 means
        // that some failed.
        if (ld == nullptr) continue;
        ++made[static_cast<size_t>(t)];
        ldap_unbind_s(ld);
      }
    });
  // Joining first makes the threads' counts visible here and ends their use of the environment
  // reference.
  for (auto &th : threads) th.join();
  int total = 0;
  for (int m : made) total += m;
  auto *ref = static_cast<const dz::ssl::ZekEnvRef *>(nullptr);
  // By now the workers have unbound their sessions, so the count is read through one more session,
  // and before that session is unbound. refs=0 is printed if there is no probe or it has no
  // reference.
  LDAP *probe = ldap_ssl_init("127.0.0.1", 636, nullptr);
  if (probe != nullptr) ref = static_cast<const dz::ssl::ZekEnvRef *>(probe->ld_ssl_env_ref);
  std::printf("threads made=%d refs=%u\n", total, ref != nullptr ? ref->ref_count : 0u);
  if (probe != nullptr) ldap_unbind_s(probe);
}

}  // namespace

int main(int argc, char **argv) {
  // Unbuffered, so the lines of finished steps are already out if a later step ends the process
  // abruptly.
  setvbuf(stdout, nullptr, _IONBF, 0);
  // i stands on a step's name, and a step with arguments moves it to its last one. With "init - -
  // 0 settings", init is at 1 and sets i to 4, then ++i reaches settings at 5.
  for (int i = 1; i < argc; ++i) {
    std::string step = argv[i];
    // Captures i by reference, so it has to be called before i moves. With init at 1 and argc 4, 1
    // + 3 >= 4 ends the process with code 2.
    auto need = [&](int n) {
      if (i + n >= argc) {
        std::fprintf(stderr, "%s needs %d arguments\n", step.c_str(), n);
        std::exit(2);
      }
    };
    if (step == "init") {
      need(3);
      // Held in a local because init gets a pointer into it. The "-" test comes after the file is
      // read, so a file whose first line is "-" also gives null.
      std::string pw = password_arg(argv[i + 2]);
      int reason = -1;
      int rc = ldap_ssl_client_init(arg_or_null(argv[i + 1]), pw == "-" ? nullptr : pw.c_str(),
                                    std::atoi(argv[i + 3]), &reason);
      std::printf("init rc=0x%X reason=%d\n", rc, reason);
      i += 3;
    } else if (step == "sslinit") {
      LDAP *ld = ldap_ssl_init("127.0.0.1", 636, "client");
      std::printf("sslinit %s\n", ld != nullptr ? "handle" : "null");
      if (ld != nullptr) ldap_unbind_s(ld);
    } else if (step == "fips") {
      need(1);
      std::printf("fips rc=%d\n", ldap_ssl_set_fips_mode_np(std::atoi(argv[++i])));
    } else if (step == "suiteb") {
      need(1);
      std::printf("suiteb rc=0x%X\n", ldap_ssl_set_suiteb_mode(arg_or_null(argv[++i])));
    } else if (step == "sigalg") {
      need(1);
      std::printf("sigalg rc=0x%X\n", ldap_ssl_set_extn_sigalg(arg_or_null(argv[++i])));
    } else if (step == "settings") {
      dz::ssl::Settings s = dz::ssl::settings();
      std::printf("version=%d\nfips=%d\nsuiteb=%d\nprotocols=%s\ncipher=%s\ntls11=%s\ntls12=%s\nsigalg=%s\n",
                  s.version, s.fips, s.suiteb_mode, s.protocols.c_str(), s.cipher.c_str(), s.tls11_cipher.c_str(),
                  s.tls12_cipher.c_str(), s.have_sigalg ? s.sigalg.c_str() : "(none)");
    } else if (step == "envnum") {
      need(1);
      int id = std::atoi(argv[++i]);
      int value = -1;
      zek_handle env = dz::ssl::current_env_handle();
      if (dz::ssl::zek() == nullptr || env == nullptr) {
        std::printf("no environment\n");
      } else {
        zek_status rc = dz::ssl::zek()->zek_attribute_get_numeric_value(env, id, &value);
        std::printf("num %d=%d rc=%d\n", id, value, rc);
      }
    } else if (step == "envenum" || step == "envbuf") {
      need(1);
      int id = std::atoi(argv[++i]);
      if (dz::ssl::zek() == nullptr || dz::ssl::current_env_handle() == nullptr) {
        std::printf("no environment\n");
      } else if (step == "envenum") {
        print_enum(dz::ssl::current_env_handle(), id);
      } else {
        print_buffer(dz::ssl::current_env_handle(), id);
      }
    } else if (step == "envgetters") {
      LDAP *ld = ldap_ssl_init("127.0.0.1", 636, nullptr);
      if (ld == nullptr) {
        std::printf("no handle\n");
        // This step has no arguments, so i is already right for the next one.
        continue;
      }
      // The reference is taken from the session, so both getters run before the unbind.
      auto *ref = static_cast<const dz::ssl::ZekEnvRef *>(ld->ld_ssl_env_ref);
      print_text("keydb", dz::ssl::getSSLKeydatabase(ref));
      print_text("label", dz::ssl::getSSLClientLabel(ref));
      ldap_unbind_s(ld);
    } else if (step == "threads") {
      need(1);
      threads_step(std::atoi(argv[++i]));
    } else if (step == "envoptions") {
      LDAP *ld = ldap_ssl_init("127.0.0.1", 636, nullptr);
      if (ld == nullptr) {
        std::printf("no handle\n");
        continue;
      }
      for (int option : {LDAP_OPT_SSL_ENV_CIPHER, LDAP_OPT_SSL_ENV_KEYRING, LDAP_OPT_SSL_ENV_CERT_LABEL}) {
        // Reset for each option, so a failing call prints "(null)" and the previous, already freed
        // text is not freed again.
        char *text = nullptr;
        int rc = ldap_get_option(ld, option, &text);
        std::printf("option %d rc=%d %s\n", option, rc, text != nullptr ? text : "(null)");
        ldap_memfree(text);
      }
      ldap_unbind_s(ld);
    } else if (step == "soc") {
      need(3);
      // A socket that can't be opened ends the run with 1, and the remaining steps are skipped.
      if (socket_step(arg_or_null(argv[i + 1]), arg_or_null(argv[i + 2]), arg_or_null(argv[i + 3])) != 0) return 1;
      i += 3;
    } else {
      std::fprintf(stderr, "unknown step %s\n", step.c_str());
      return 2;
    }
  }
  return 0;
}
