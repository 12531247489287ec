// Values of kv_load scripts: a literal token, or "@N:S", N bytes where byte
// i is A[(S + i + i / 97) mod 62], A the digits, the lowercase and the
// uppercase letters. In a load, row ID takes the seed S + ID.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <string>

#include "os/types.h"

namespace kvl {

constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
// The longest text value (as the heap keeps it) and large-object value.
constexpr Size_t kMaxValue = 64000;
constexpr Size_t kMaxLobValue = 64u << 20;

// The bytes a token stands for (seed raised by lwSeedAdd), at most nMax.
inline bool ValueBytes(const std::string &strToken, Int64_t lwSeedAdd, Size_t nMax, std::string *pstr,
                       std::string *pstrError)
{
    if (strToken.empty() || strToken[0] != '@') {
        *pstr = strToken;
        return true;
    }
    const size_t nColon = strToken.find(':');
    if (nColon == std::string::npos) {
        *pstrError = "bad value " + strToken;
        return false;
    }
    const std::string sN = strToken.substr(1, nColon - 1), sS = strToken.substr(nColon + 1);
    char *e1 = nullptr, *e2 = nullptr;
    errno = 0;
    const unsigned long long n = strtoull(sN.c_str(), &e1, 10);
    const long long s = strtoll(sS.c_str(), &e2, 10);
    if (sN.empty() || sS.empty() || *e1 != '\0' || *e2 != '\0' || errno != 0 || n > nMax) {
        *pstrError = "bad value " + strToken;
        return false;
    }
    const Int64_t seed = (Int64_t)s + lwSeedAdd;
    pstr->resize((size_t)n);
    for (Uint64_t i = 0; i < n; i++) {
        Int64_t k = (seed + (Int64_t)i + (Int64_t)(i / 97)) % 62;
        if (k < 0)
            k += 62;
        (*pstr)[(size_t)i] = kAlphabet[k];
    }
    return true;
}

} // namespace kvl
