// Opening converters: names, aliases, the table search and the process's
// default and operating-system converters.
#include "libiconv/codeset/nuv.h"

#include <langinfo.h>
#include <locale.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "libiconv/codeset/nuv_table.h"
#include "platform/env.h"

#ifndef DZ_NUV_INSTALL_DIR
#define DZ_NUV_INSTALL_DIR ""
#endif

using dz::nuv::Converter;
using dz::nuv::Table;

// Adds no members, so the C interface's opaque handle can be passed straight to conversion code
// that takes a Converter&.
struct nuv_converter : Converter {};

namespace dz::nuv {
namespace {

constexpr size_t kMaxPath = 255;
constexpr int kMaxLinks = 5;
constexpr size_t kMaxFile = 16u << 20;  // larger files are no table of ours

// Its table stays null, which makes to_utf8 and from_utf8 copy bytes unchanged. The permanent mark
// keeps nuv_close from deleting the one shared object.
nuv_converter *builtin_utf8() {
  static nuv_converter *c = [] {
    auto *b = new nuv_converter;
    b->permanent = true;
    std::strcpy(b->name, "UTF8");
    return b;
  }();
  return c;
}

std::once_flag g_init;
// Null until init_process has chosen a converter; link_target tests for that.
std::atomic<nuv_converter *> g_default{nullptr};
std::atomic<nuv_converter *> g_os{nullptr};

// The user default locale's code set, read without changing the process's
// own locale. Each distinct setting is looked up once: glibc's newlocale
// leaks a little with LOCPATH set, and its locks are invisible to the
// thread sanitizer, so the reads are also serialised.
std::string locale_codeset() {
  std::lock_guard<std::mutex> hold(locale_lock());
  static std::map<std::string, std::string> known;
  // The newline after each value keeps settings apart: LC_ALL=x with LANG empty gives another key
  // than LANG=x with LC_ALL empty. An unset variable counts as empty.
  std::string key;
  for (const char *var : {"LC_ALL", "LC_CTYPE", "LANG", "LOCPATH"})
    key += dz::platform::env_get(var).value_or("") + '\n';
  auto it = known.find(key);
  if (it != known.end()) return it->second;
  locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  // newlocale fails when the environment names a locale that is not installed; the C locale then
  // supplies the code set.
  if (loc == static_cast<locale_t>(0)) loc = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  std::string cs;
  if (loc != static_cast<locale_t>(0)) {
    cs = nl_langinfo_l(CODESET, loc);
    freelocale(loc);
  }
  // The cap bounds the map. Once 64 settings are stored, a new one is still answered but looked up
  // again on each call.
  if (known.size() < 64) known[key] = cs;
  return cs;
}

std::string upper(std::string s) {
  // toupper is undefined for negative values, hence the cast for bytes from 0x80 up.
  for (char &ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

std::optional<std::string> nuvdir() { return dz::platform::env_get("NUVDIR"); }

std::optional<std::string> read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::string data;
  char buf[65536];
  // The last short block makes read fail but still leaves a count, so gcount must be tested too. A
  // file of 70000 bytes arrives as 65536, then 4464, and the third pass ends the loop.
  while (f.read(buf, sizeof buf) || f.gcount() > 0) {
    data.append(buf, static_cast<size_t>(f.gcount()));
    if (data.size() > kMaxFile) return std::nullopt;
  }
  if (f.bad()) return std::nullopt;
  return data;
}

// The alias file's replacement for a normalised name, or the name itself.
std::string alias_of(const std::string &name) {
  std::vector<std::string> files;
  if (auto dir = nuvdir()) {
    files.push_back(*dir + "/codeset/aliases");
    files.push_back(*dir + "/aliases");
  }
  files.push_back("aliases");
  if (*DZ_NUV_INSTALL_DIR) files.push_back(std::string(DZ_NUV_INSTALL_DIR) + "/codeset/aliases");
  for (const auto &path : files) {
    std::ifstream f(path);
    if (!f) continue;
    std::string line;
    while (std::getline(f, line)) {
      if (line.empty() || line[0] == '#') continue;
      size_t a = line.find_first_not_of(" \t");
      if (a != 0) continue;  // a line must start with its name
      size_t a_end = line.find_first_of(" \t\r", a);
      // The name must match exactly and be followed by a blank. It arrives from normalise in upper
      // case with only letters and digits, so entries have to be spelled that way.
      if (a_end == std::string::npos || line.compare(0, a_end, name) != 0 || a_end != name.size())
        continue;
      size_t b = line.find_first_not_of(" \t", a_end);
      if (b == std::string::npos) continue;
      size_t b_end = line.find_first_of(" \t\r", b);
      // The replacement stops at a blank or carriage return, so CRLF files work and trailing text
      // is ignored. It is not looked up again: "LATIN1 88591" turns LATIN1 into 88591 and ends
      // there.
      return line.substr(b, b_end == std::string::npos ? std::string::npos : b_end - b);
    }
    return name;  // the first alias file that opens is the only one read
  }
  return name;
}

// A link's text through the default converter (UTF-8 while the default is
// being made), without control characters and blanks, at most 32 bytes.
std::string link_target(const std::string &text) {
  nuv_converter *conv = g_default.load();
  // Passing a null converter on would make run call ensure_init. During init_process that
  // re-enters call_once on the same flag and deadlocks, so the built-in converter stands in.
  if (!conv) conv = builtin_utf8();
  char buf[32];
  const char *in = text.data();
  size_t inlen = text.size();
  char *out = buf;
  size_t room = sizeof buf;
  // The result is ignored on purpose: when the buffer is full, the text is simply cut there.
  nuv_from_utf8(conv, &in, &inlen, &out, &room);
  nuv_from_utf8(conv, nullptr, nullptr, &out, &room);
  std::string name;
  for (char *p = buf; p < out; ++p) {
    unsigned char ch = static_cast<unsigned char>(*p);
    // Drops the line end of a link file, so "88591\n" names 88591, and also the 0x0F that the
    // flush may have added.
    if (ch > 0x20 && ch != 0x7F) name += static_cast<char>(ch);
  }
  return name;
}

// Loads the table at dir + name, following links in that directory.
std::shared_ptr<const Table> load_in(const std::string &dir, std::string name) {
  // Hop 0 reads the first file, so at most five links are followed and six files read. Links that
  // form a circle end in the null return below.
  for (int hop = 0; hop <= kMaxLinks; ++hop) {
    std::string path = dir + name;
    if (path.size() > kMaxPath) return nullptr;
    auto data = read_file(path);
    if (!data) return nullptr;
    auto t = std::make_shared<Table>();
    switch (parse_table(std::vector<uint8_t>(data->begin(), data->end()), *t)) {
      case Load::kTable: return t;
      case Load::kBad: return nullptr;
      // Leaves only the switch; the loop goes on with the name the link holds.
      case Load::kLink: break;
    }
    name = link_target(*data);
    // A link names a file beside it, never one elsewhere.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
      return nullptr;
  }
  return nullptr;
}

std::shared_ptr<const Table> find_table(const std::string &name) {
  size_t slash = name.find_last_of("/\\");
  // A path is tried in its own directory alone. "tables/437" splits into "tables/" and "437", and
  // the slash stays with the directory because load_in joins the two without adding one.
  if (slash != std::string::npos) return load_in(name.substr(0, slash + 1), name.substr(slash + 1));
  std::vector<std::string> dirs;
  if (auto dir = nuvdir()) {
    dirs.push_back(*dir + "/codeset/");
    dirs.push_back(*dir + "/");
  }
  if (auto bin = dz::platform::env_get("BINDIR")) dirs.push_back(*bin + "/../generic/codeset/");
  dirs.push_back("");
  if (*DZ_NUV_INSTALL_DIR) dirs.push_back(std::string(DZ_NUV_INSTALL_DIR) + "/codeset/");
  // A missing file, a bad table and a broken link all count as not found, so the search moves on
  // to the next directory.
  for (const auto &dir : dirs)
    if (auto t = load_in(dir, name)) return t;
  return nullptr;
}

// Runs once, inside call_once. The default is stored before the operating-system converter is
// opened, so links met during that second search are read through the finished default. Both end
// up non-null, since the built-in converter is the last choice.
void init_process() {
  auto want = dz::platform::env_get("NUV_CODESET");
  nuv_converter *def = nuv_open(want && !want->empty() ? want->c_str() : "OS");
  if (!def) def = nuv_open("DEFAULT");
  if (!def) def = builtin_utf8();
  def->permanent = true;
  g_default.store(def);
  nuv_converter *os = nuv_open("OS");
  if (!os) os = nuv_open("OSDEFAULT");
  if (!os) os = builtin_utf8();
  os->permanent = true;
  g_os.store(os);
}

// Concurrent first callers wait here until init_process has returned, so the load of g_default
// that follows in run is not null.
void ensure_init() { std::call_once(g_init, init_process); }

}  // namespace

bool ends_shifted_to_utf8(const ::nuv_converter *conv) {
  // Reads what the last to_utf8 call stored: nonzero when its input ended in double-byte mode,
  // without a closing 0x0F.
  return conv && conv->kind == kEbcdicShift && conv->to_state.load(std::memory_order_relaxed) != 0;
}

std::mutex &locale_lock() {
  // A local static is constructed on first use, so the lock is ready even for callers that run
  // during static initialisation.
  static std::mutex lock;
  return lock;
}

// Upper case; DOS, WIN and OS become the locale's code set; a leading maker
// prefix and everything but letters and digits go; then the aliases.
std::string normalise(const std::string &raw) {
  std::string name = upper(raw);
  if (name == "DOS" || name == "WIN" || name == "OS") name = upper(locale_codeset());
  // The length test keeps a bare "IBM" from becoming empty. "ibm-1252" becomes "IBM-1252", then
  // "-1252", and the filter below leaves "1252".
  if (name.size() > 3 && name.compare(0, 3, "IBM") == 0) name.erase(0, 3);
  std::string kept;
  for (char ch : name)
    if (std::isalnum(static_cast<unsigned char>(ch))) kept += ch;
  return alias_of(kept);
}

}  // namespace dz::nuv

namespace {

template <typename Op>
int run(nuv_converter *conv, const char **in, size_t *inlen, char **out, size_t *outroom,
        Op op, bool from) {
  // A null *out passes only with zero room.
  if (!out || !outroom || (!*out && *outroom)) return NUV_OUTPUT_FULL;
  if (!conv) {
    dz::nuv::ensure_init();
    conv = dz::nuv::g_default.load();
  }
  auto *o = reinterpret_cast<uint8_t *>(*out);
  uint8_t *oend = o + *outroom;
  int rc;
  if (!in || !*in || !inlen || *inlen == 0) {
    rc = from ? dz::nuv::flush_from_utf8(*conv, o, oend) : 0;
    if (!from) conv->to_state.store(0, std::memory_order_relaxed);
  } else {
    const auto *i = reinterpret_cast<const uint8_t *>(*in);
    const uint8_t *start = i;
    // op moves i and o past whole characters only. Both are written back whatever rc is, so after
    // NUV_OUTPUT_FULL or NUV_INCOMPLETE the caller can continue from the updated pointers.
    rc = op(*conv, i, i + *inlen, o, oend);
    *in += i - start;
    *inlen -= static_cast<size_t>(i - start);
  }
  size_t produced = static_cast<size_t>(o - reinterpret_cast<uint8_t *>(*out));
  *out += produced;
  *outroom -= produced;
  return rc;
}

}  // namespace

extern "C" {

nuv_converter *nuv_open(const char *codeset) {
  if (!codeset) return nullptr;
  try {
    std::string name = codeset;
    if (name.find_first_of("/\\") == std::string::npos) name = dz::nuv::normalise(name);
    // Compared after normalising, so "utf-8" arrives here as "UTF8" and needs no table file. An
    // alias may lead here as well.
    if (name == "UTF8") return dz::nuv::builtin_utf8();
    auto table = dz::nuv::find_table(name);
    if (!table) return nullptr;
    auto *n = new nuv_converter;
    n->kind = table->kind;
    std::snprintf(n->name, sizeof n->name, "%s", table->name.c_str());
    // Must come after kind and name are read, because the move leaves table null.
    n->table = std::move(table);
    return n;
  } catch (const std::exception &) {
    // No exception may cross into C callers; running out of memory therefore looks like an unknown
    // code set.
    return nullptr;
  }
}

int nuv_close(nuv_converter *conv) {
  if (conv && !conv->permanent) delete conv;
  return 0;
}

int nuv_current_codeset(char *buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  std::string name;
  try {
    name = dz::nuv::normalise("OS");
  } catch (const std::exception &) {
  }
  // If normalise threw, name is still empty and the caller gets an empty, terminated string.
  std::snprintf(buffer, size, "%s", name.c_str());
  return 0;
}

int nuv_to_utf8(nuv_converter *conv, const char **in, size_t *inlen, char **out,
                size_t *outroom) {
  return run(conv, in, inlen, out, outroom, dz::nuv::to_utf8, false);
}

int nuv_from_utf8(nuv_converter *conv, const char **in, size_t *inlen, char **out,
                  size_t *outroom) {
  return run(conv, in, inlen, out, outroom, dz::nuv::from_utf8, true);
}

}  // extern "C"
