// Schedule fields to bit masks.
#include "agent/ag_schedule.h"

#include <cstring>

#include "agent/ag_error.h"

static bool sc_is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads the digits at *pp (saturating far above 31) and advances past them.
static Int32_t sc_number(const char **pp, const char *end)
{
    Int32_t v = 0;
    const char *p = *pp;
    while (p < end && sc_is_digit(*p)) {
        // Once v has seven digits, further digits are consumed but not added, so v cannot overflow
        // and an overlong number still fails the range check.
        if (v < 1000000) {
            v = v * 10 + (*p - '0');
        }
        p++;
    }
    *pp = p;
    return v;
}

// Being noreturn, it lets the parser leave low, high and step unset on its error branches.
[[noreturn]] static void sc_bad()
{
    AG_RAISE(ERR_PT_INVALID_SCHEDULE_TIME);
    throw AgUnwind{ERR_PT_INVALID_SCHEDULE_TIME}; // not reached: ERROR raises unwind
}

Uint32_t SCTimeFromStr(const char *szText)
{
    if (szText == nullptr) {
        AG_RAISE(ERR_INT_INVALID_PARA);
        return 0;
    }
    for (const char *c = szText; *c != '\0'; c++) {
        if (!sc_is_digit(*c) && strchr(",-*/", *c) == nullptr) {
            sc_bad();
        }
    }
    Uint32_t mask = 0;
    const char *p = szText;
    for (;;) {
        while (*p == ',') {
            p++;
        }
        const char *end = strchr(p, ',');
        if (end == nullptr) {
            end = p + strlen(p);
        }
        // Leading commas were skipped above, so an empty item here means the end of the text; ",,"
        // therefore gives 0.
        if (p == end) {
            return mask;
        }
        Int32_t low, high, step;
        const char *q = p;
        if (sc_is_digit(*q)) {
            low = sc_number(&q, end);
            if (q == end) {
                high = low;
                step = 1;
            } else {
                if (!(*q == '-' && q + 1 < end && sc_is_digit(q[1]))) {
                    sc_bad();
                }
                q++;
                high = sc_number(&q, end);
                if (q == end) {
                    step = 1;
                } else {
                    if (!(*q == '/' && q + 1 < end && sc_is_digit(q[1]))) {
                        sc_bad();
                    }
                    q++;
                    step = sc_number(&q, end);
                }
            }
        } else if (*q == '*') {
            low = 0;
            high = 31;
            if (q + 1 == end) {
                step = 1;
            } else {
                if (!(q[1] == '/' && q + 2 < end && sc_is_digit(q[2]))) {
                    sc_bad();
                }
                q += 2;
                step = sc_number(&q, end);
            }
        } else {
            sc_bad();
        }
        // A step of 0 would keep the loop below from ending, and a value above 31 would shift past
        // the mask's width.
        if (!(low <= high && low < 32 && high < 32 && step >= 1 && step < 32)) {
            sc_bad();
        }
        // For "1-5/2" this sets bits 1, 3 and 5, which is 0x2A.
        for (Int32_t v = low; v <= high; v += step) {
            mask |= 1u << v;
        }
        p = end;
    }
}
