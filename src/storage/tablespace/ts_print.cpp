// Printers of a data-file header page and an allocation-map page, for
// diagnostics; they read the page's bytes through the layout.
#include "src/storage/tablespace/ts_internal.h"

// Writes the fields of a data-file header page and the free count and bitmap of an allocation-map
// page as text to a stream the caller supplies and keeps open. Neither printer changes the page.
void show_fhdr_page_info(PageP_t pPage, FILE *outFile)
{
    DataFileDesc_t d;
    // A page whose descriptor cannot be read prints nothing at all, not even the heading.
    if (!ts_fhdr_get_desc(pPage, &d))
        return;
    fprintf(outFile, "----------------------------Page DataFileDesc Info---------------------------\n");
    // The casts make the 64-bit arguments match %llu on platforms where the type is unsigned long.
    fprintf(outFile, "Count64_t\t\tlwVerfyCode = %llu\n", (unsigned long long)d.lwVerifyCode);
    fprintf(outFile, "Size64_t\t\tlwSize = %llu\n", (unsigned long long)d.lwSize);
    fprintf(outFile, "Size64_t\t\tlwNextSize = %llu\n", (unsigned long long)d.lwNextSize);
    fprintf(outFile, "Size64_t\t\tlwMaxSize = %llu\n", (unsigned long long)d.lwMaxSize);
    fprintf(outFile, "Size64_t\t\tlwFreeSize = %llu\n", (unsigned long long)d.lwFreeSize);
    fprintf(outFile, "Time_t\t\t\ttmCreationTime = %llu\n", (unsigned long long)d.tmCreationTime);
    fprintf(outFile, "Id16_t\t\t\twFileId = %u\n", (unsigned)d.wFileId);
    fprintf(outFile, "Id16_t\t\t\twTableSpaceId = %u\n", (unsigned)d.wTableSpaceId);
    fprintf(outFile, "Char_t\t\t\tszPath = %s\n", d.szPath);
}

void show_gam_page_info(PageP_t pPage, FILE *outFile)
{
    const Uint8_t *pBits = (const Uint8_t *)pPage + TS_GAM_BITMAP_AT;
    fprintf(outFile, "----------------------------Page GamHeader Info---------------------------\n");
    fprintf(outFile, "Count32_t\t\tdwFreeExtents = %u\n", (unsigned)ts_gam_free(pPage));
    fprintf(outFile, "----------------------------Page abyExtentBitmap Info---------------------------\n");
    for (Uint32_t dwLine = 0; dwLine < TS_GAM_EXTENTS / 8; dwLine += 16) {
        fprintf(outFile, "0x%04x:  ", (unsigned)dwLine);
        for (Uint32_t i = 0; i < 16; i++)
            fprintf(outFile, "%02x ", (unsigned)pBits[dwLine + i]);
        fprintf(outFile, "\n");
    }
}
