// The count in the text of the keyword-layout counter file, as the sleep
// counter reader takes it. A pure function over the text, so that the reader
// and the tools that read quorvel's "buf:" lines share one set of rules.
#ifndef QUORVEL_COUNTER_TEXT_H
#define QUORVEL_COUNTER_TEXT_H

#include <stddef.h>
#include <stdint.h>

// Base-10 conversion of text[0, size) that keeps the low 32 bits of the
// value: leading white space and a sign are taken, the conversion stops at
// the first non-digit, a text without digits gives 0, and a value beyond the
// range of long saturates as strtol does.
int32_t count_text_to_int32(const char *text, size_t size);

// Words are separated by blanks only; text ends at size or at its first NUL.
// The first word whose first 13 characters are "total_slp_cnt" ends the walk:
// when another word follows it, that word is converted into *count and 1 is
// returned; otherwise (no keyword, or nothing after it) 0 is returned and
// *count is left alone.
int keyword_count(const char *text, size_t size, int32_t *count);

#endif
