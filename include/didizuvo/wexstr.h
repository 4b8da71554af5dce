/*
 * Bounded printf-style formatting.
 *
 * wexsnprintf writes at most size - 1 characters and a NUL into buffer
 * (nothing when size is below 1 or buffer is NULL) and returns the length
 * of the complete result, so the result fitted when that is below size.
 * wexasprintf stores a malloc'd string of exactly the right size in
 * *result (release it with free()) and returns its length.
 *
 * Both return -1 for an invalid format or a failed allocation; wexasprintf
 * then stores NULL. Conversions: c C s S d i o u x X p e E f g G %, with
 * flags - 0 + space # ', widths and precisions (digits, * or *n$), lengths
 * h l ll L q, and argument positions n$. There is no %n. A format uses
 * positions either everywhere or nowhere, and positions 1 to the highest
 * one must all be used. %p prints 16 upper-case hexadecimal digits.
 */
#ifndef DIDIZUVO_WEXSTR_H
#define DIDIZUVO_WEXSTR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int wexsnprintf(char *buffer, int32_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int wexasprintf(char **result, const char *format, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif

#endif
