// The count in the keyword-layout counter file's text.
#include "counter_text.h"

#include <limits.h>
#include <string.h>

// Finds the sleep count in a counter file's text and converts it to 32 bits. keyword_count walks
// the words through next_word, which moves a shared position on, and passes the word after the
// keyword to count_text_to_int32. No state is kept between calls, and the bounds come from sizes,
// so the text needs no terminator.
#define SLEEP_CNT_KEYWORD "total_slp_cnt"

static int is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

int32_t count_text_to_int32(const char *text, size_t size)
{
    size_t i = 0;
    while (i < size && is_space(text[i]))
        i++;
    int negative = 0;
    if (i < size && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    // The magnitude saturates like strtol's: at LONG_MAX, or at LONG_MIN for
    // a negative value.
    unsigned long limit = negative ? (unsigned long)LONG_MAX + 1 : (unsigned long)LONG_MAX;
    unsigned long value = 0;
    for (; i < size && text[i] >= '0' && text[i] <= '9'; i++) {
        unsigned long digit = (unsigned long)(text[i] - '0');
        // The test runs before the multiplication, so value never passes limit and the product
        // cannot wrap. With a 64-bit long, 922337203685477580 followed by 7 gives exactly
        // LONG_MAX, while a following 8 saturates.
        value = value > (limit - digit) / 10 ? limit : value * 10 + digit;
    }
    // Unsigned negation wraps by definition, so LONG_MIN needs no signed overflow: 1 becomes all
    // ones, which the cast below turns into -1.
    unsigned long bits = negative ? 0UL - value : value;
    return (int32_t)(uint32_t)bits;
}

// The next blank-separated word at or after *pos; 0 when there is none.
static int next_word(const char *text, size_t size, size_t *pos, size_t *begin, size_t *end)
{
    size_t i = *pos;
    while (i < size && text[i] == ' ')
        i++;
    if (i >= size)
        return 0;
    *begin = i;
    while (i < size && text[i] != ' ')
        i++;
    *end = i;
    *pos = i;
    return 1;
}

int keyword_count(const char *text, size_t size, int32_t *count)
{
    const size_t nul = strnlen(text, size);
    const size_t keyword_len = strlen(SLEEP_CNT_KEYWORD);
    size_t pos = 0, begin = 0, end = 0;
    while (next_word(text, nul, &pos, &begin, &end)) {
        if (end - begin < keyword_len || strncmp(text + begin, SLEEP_CNT_KEYWORD, keyword_len) != 0)
            continue;
        if (!next_word(text, nul, &pos, &begin, &end))
            return 0;
        *count = count_text_to_int32(text + begin, end - begin);
        return 1;
    }
    return 0;
}
