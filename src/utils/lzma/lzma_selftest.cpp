// A round trip of one fixed sentence through the LZMA frame, with the
// frame's bytes printed; kept for checking a build by hand.

#include "src/utils/lzma/lzma_frame.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int test_main()
{
    static const char szSentence[] = "The LZMA frame self-test encodes this sentence";
    static_assert(sizeof(szSentence) - 1 == 46);

    Caddr_t sFrame = nullptr;
    Size32_t dwFrame = 0;
    if (!LZMAEncode((Caddr_t)szSentence, 46, &sFrame, &dwFrame, 5))
        return 1;
    for (Size32_t i = 0; i < dwFrame; i++)
        printf("%d\t", sFrame[i]);
    printf("\n");

    Caddr_t sBack = nullptr;
    Size32_t dwBack = 0;
    Bool_t bOk = LZMADecode(sFrame, dwFrame, &sBack, &dwBack);
    int nResult = (bOk && dwBack == 46 && memcmp(sBack, szSentence, 46) == 0) ? 0 : 1;
    free(sFrame);
    if (bOk)
        free(sBack);
    return nResult;
}
