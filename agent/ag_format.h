// Type-safe printf-style formatting of message formats that come from tables
// and files.
//
// The formats of agent error codes (agent/ag_errcodes.cpp) and of engine
// error codes ("admin/errormessage.txt") are data, used with whatever
// arguments the raising call passed. So the caller never hands over a
// va_list: each argument is first recorded with its kind
//
//     const AgFmtArg_t aArgs[] = {ag_fmt_arg(szPath), ag_fmt_arg(errno)};
//     std::string s = AGFormatMessage(szFormat, aArgs, 2, AG_FMT_POLICY_ENGINE);
//
// and each conversion of the format is matched to the next recorded
// argument at run time. Whatever the format and the arguments:
//   - an argument that was not passed is never read;
//   - an argument is never read as a kind it is not: a conversion that does
//     not take the argument's kind prints the argument in its own kind
//     (a text given for %d prints as text, a number given for %s as a
//     number), keeping the width and the flags that suit that kind;
//   - "%n" is never performed (it passes over its argument, if any);
//   - widths and precisions, written or given by "*", are capped at
//     AG_FMT_MAX_FIELD; a "*" takes only an integer argument (any other
//     kind is passed over and gives none), a negative width left-justifies
//     and a negative precision counts as none;
//   - "%%" prints "%"; a "%" that does not start a conversion is kept as
//     written, and so is one cut off by the end of the format;
//   - a null format gives an empty text.
// Length modifiers only say how wide an integer is read: "hh" and "h"
// narrow it, "l", "ll", "L", "q", "j", "z" and "t" read it whole.
//
// The two users differ in three points, fixed by a policy:
//   - missing argument: the raise formatter prints "(null)" (padded to the
//     written width); the engine formatter leaves the conversion in the text
//     as written (consuming nothing), so a text formed from the code alone
//     shows its format;
//   - which kinds a conversion takes. Both take an integer for every number
//     conversion and for %p, a double for the floating ones and a text for
//     %s. The raise formatter, matching a number with any number, also
//     takes a double for the integer conversions and %c (cut toward zero,
//     saturating) and a text for %p (its address); the engine formatter
//     instead takes a pointer for %x and %X (its address in hexadecimal);
//   - integer width without a length modifier: the raise formatter reads
//     every integer as 64 bits (a 32-bit -1 given for %u prints
//     18446744073709551615); the engine formatter reads one of up to 4
//     bytes as int (it prints 4294967295), as printf would.
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>

#include "os/types.h"

// Largest width or precision a conversion may ask for.
#define AG_FMT_MAX_FIELD 4096

// Kinds of a recorded argument.
typedef enum tagAgFmtKind {
    AG_FMT_INT = 1,    // signed integer of bySize bytes, in lwInt
    AG_FMT_UINT = 2,   // unsigned integer of bySize bytes, in lwUint
    AG_FMT_DOUBLE = 3, // floating point, in fDouble
    AG_FMT_TEXT = 4,   // zero-terminated text or NULL, in szText
    AG_FMT_POINTER = 5 // any other pointer, in pPointer
} AgFmtKind_t;

// One recorded argument.
typedef struct tagAgFmtArg {
    Uint8_t byKind; // AgFmtKind_t
    Uint8_t bySize; // bytes of an integer as the caller passed it; 0 for other kinds
    union {
        Int64_t lwInt;
        Uint64_t lwUint;
        double fDouble;
        const char *szText;
        const void *pPointer;
    } v;
} AgFmtArg, AgFmtArg_t, *AgFmtArgP_t;

// What a conversion without an argument gives.
typedef enum tagAgFmtMissing {
    AG_FMT_MISSING_NULL = 0,      // "(null)"
    AG_FMT_MISSING_AS_WRITTEN = 1 // the conversion's own text
} AgFmtMissing_t;

// Which argument kinds a conversion takes (see the top of this file).
typedef enum tagAgFmtMatch {
    AG_FMT_MATCH_NUMBERS = 0, // any number for any number conversion; a text for %p
    AG_FMT_MATCH_EXACT = 1    // integers for integer conversions; a pointer for %x
} AgFmtMatch_t;

typedef struct tagAgFmtPolicy {
    Uint8_t byMissing; // AgFmtMissing_t
    Uint8_t byMatch;   // AgFmtMatch_t
} AgFmtPolicy_t;

// Both read an integer without a length modifier as printf would: one of up
// to 4 bytes as int, a wider one whole.
// Agent error raises (AGElog_finish): a raise can never crash on its table
// format, and a missing argument shows.
inline constexpr AgFmtPolicy_t AG_FMT_POLICY_RAISE = {AG_FMT_MISSING_NULL, AG_FMT_MATCH_NUMBERS};
// Engine error texts (ELOGSetLastError_): conversions without arguments stay
// as written, integers are read as printf would read them.
inline constexpr AgFmtPolicy_t AG_FMT_POLICY_ENGINE = {AG_FMT_MISSING_AS_WRITTEN, AG_FMT_MATCH_EXACT};

template <typename>
inline constexpr bool ag_fmt_unsupported_v = false;

template <typename P>
inline constexpr bool ag_fmt_is_char_v =
    std::is_same_v<std::remove_cv_t<P>, char> || std::is_same_v<std::remove_cv_t<P>, signed char> ||
    std::is_same_v<std::remove_cv_t<P>, unsigned char>;

// Records one argument with its kind: arrays of char and pointers to
// (signed or unsigned) char are texts, nullptr a null text, other pointers
// pointers; integers, bool and enumerations keep their width and
// signedness; floating point becomes double. Anything else does not compile.
template <typename T>
inline AgFmtArg_t ag_fmt_arg(const T &value)
{
    AgFmtArg_t a{};
    if constexpr (std::is_array_v<T>) {
        static_assert(std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>,
                      "only arrays of char may be passed as text");
        a.byKind = AG_FMT_TEXT;
        a.v.szText = &value[0];
    } else if constexpr (std::is_null_pointer_v<T>) {
        a.byKind = AG_FMT_TEXT;
        a.v.szText = nullptr;
    } else if constexpr (std::is_pointer_v<T> && ag_fmt_is_char_v<std::remove_pointer_t<T>>) {
        a.byKind = AG_FMT_TEXT;
        a.v.szText = reinterpret_cast<const char *>(value);
    } else if constexpr (std::is_pointer_v<T>) {
        a.byKind = AG_FMT_POINTER;
        a.v.pPointer = (const void *)value;
    } else if constexpr (std::is_enum_v<T>) {
        return ag_fmt_arg(static_cast<std::underlying_type_t<T>>(value));
    } else if constexpr (std::is_integral_v<T>) {
        a.bySize = (Uint8_t)sizeof(T);
        if constexpr (std::is_signed_v<T>) {
            a.byKind = AG_FMT_INT;
            a.v.lwInt = (Int64_t)value;
        } else {
            a.byKind = AG_FMT_UINT;
            a.v.lwUint = (Uint64_t)value;
        }
    } else if constexpr (std::is_floating_point_v<T>) {
        a.byKind = AG_FMT_DOUBLE;
        a.v.fDouble = (double)value;
    } else {
        static_assert(ag_fmt_unsupported_v<T>, "message arguments are numbers, texts or pointers");
    }
    return a;
}

// Formats szFormat with the recorded arguments by the rules above. Throws
// std::bad_alloc when memory is short.
std::string AGFormatMessage(const char *szFormat, const AgFmtArg_t *aArgs, size_t nArgs,
                            const AgFmtPolicy_t &policy);
