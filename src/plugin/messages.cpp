// The plug-in's failure messages.
#include "plugin/messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plugin/state.h"

namespace {

int32_t text_length(const char *text) {
  // Messages are at most 2047 characters, so the length always fits.
  return static_cast<int32_t>(std::strlen(text));
}

// Formats into a message buffer; a longer text is cut and stays terminated.
__attribute__((format(printf, 2, 0))) void format_message(char (&text)[kKvoldapMessageSize], const char *format,
                                                       va_list args) {
  if (std::vsnprintf(text, sizeof text, format, args) < 0) text[0] = '\0';
}

}  // namespace

int kvoldapFail(char **message, int code, const char *format, ...) {
  if (message == nullptr) return code;
  char text[kKvoldapMessageSize];
  va_list args;
  va_start(args, format);
  format_message(text, format, args);
  va_end(args);
  *message = strdup(text);
  // The text may name a user or a DN; nothing outlives the copy.
  explicit_bzero(text, sizeof text);
  return code;
}

void kvoldapClearMessage(char **message, int32_t *length) {
  if (message != nullptr) *message = nullptr;
  if (length != nullptr) *length = 0;
}

void kvoldapLog(int32_t level, const char *text) {
  kvo_auth_log_fn log = kvoldapLogCallback();
  if (log == nullptr || text == nullptr) return;
  log(level, text, text_length(text));
}

void kvoldapLogf(int32_t level, const char *format, ...) {
  if (kvoldapLogCallback() == nullptr) return;
  char text[kKvoldapMessageSize];
  va_list args;
  va_start(args, format);
  format_message(text, format, args);
  va_end(args);
  kvoldapLog(level, text);
  explicit_bzero(text, sizeof text);
}

void kvoldapDeliverMessage(char *message, int32_t level, char **out, int32_t *length) {
  if (message == nullptr) return;
  if (level != 0) kvoldapLog(level, message);
  if (out == nullptr) {
    std::free(message);
    return;
  }
  *out = message;
  if (length != nullptr) *length = text_length(message);
}
