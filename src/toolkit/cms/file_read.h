// Reading a whole small file that must be a regular file, into a buffer
// that is wiped when it goes (key databases and stash files hold secrets).
#ifndef DZ_TOOLKIT_CMS_FILE_READ_H
#define DZ_TOOLKIT_CMS_FILE_READ_H

#include <cstddef>
#include <vector>

namespace zek_cms {

// A byte buffer that is cleansed before its memory is given back.
class WipedBytes {
 public:
  WipedBytes() = default;
  WipedBytes(const WipedBytes &) = delete;
  WipedBytes &operator=(const WipedBytes &) = delete;
  ~WipedBytes() { wipe(); }

  void wipe();
  std::vector<unsigned char> &bytes() { return bytes_; }
  const unsigned char *data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }

 private:
  std::vector<unsigned char> bytes_;
};

enum class ReadStatus { ok, not_found, unreadable, too_large };

// Reads path into out. A missing path, or one that is not a regular file
// (directory, device, FIFO), is not_found; the file is opened without
// blocking, so a FIFO never hangs the caller.
ReadStatus read_regular_file(const char *path, size_t max_size, WipedBytes &out);

}  // namespace zek_cms

#endif
