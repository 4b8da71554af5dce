// How the plug-in reports a failure: a text of at most 2047 characters,
// handed out as a malloc'd copy that the host frees through its slot 4,
// and logged through the host's log callback.
#ifndef DZ_PLUGIN_MESSAGES_H
#define DZ_PLUGIN_MESSAGES_H

#include <cstddef>
#include <cstdint>

inline constexpr size_t kKvoldapMessageSize = 2048;

// Formats into a 2048-byte buffer (cut to 2047 characters), stores a
// malloc'd copy in *message when message is not NULL and returns code.
// When the copy fails *message stays NULL and the code is unchanged.
int kvoldapFail(char **message, int code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Sets *message to NULL and *length to 0, each when given.
void kvoldapClearMessage(char **message, int32_t *length);

// Logs through the host's callback; does nothing without one.
void kvoldapLog(int32_t level, const char *text);
// Formats as kvoldapFail does (2047 characters at most) and logs the text.
void kvoldapLogf(int32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Ends a callback: logs message at level (0: no log), then hands it to the
// host's outputs with its length, or frees it when the host gave none.
void kvoldapDeliverMessage(char *message, int32_t level, char **out, int32_t *length);

#endif
