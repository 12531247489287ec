// Printing results for people: FLQprint (aligned, unaligned, expanded or
// HTML 3 tables, optionally through a pager), FLQdisplayTuples (plain
// columns) and FLQprintTuples (boxed or terse columns).
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/flq_int.h"

namespace {

// State of one FLQprint call, shared by the helpers below. The per-column vectors are indexed by
// column and filled by FLQprint before any helper runs; fieldNames only borrows its pointers from
// the options or the result, so both must outlive the printing. do_field widens fieldMax and sets
// fieldNotNum while it stores values, and do_header and output_row read them afterwards, so every
// value must have passed through do_field before the first table line is written.
struct PrintState {
    const FLQprintOpt *po;
    const ZQresult *res;
    FILE *fout;
    Int32_t nFields;
    size_t fs_len;
    std::vector<const char *> fieldNames;
    std::vector<Uint8_t> fieldNotNum;
    std::vector<size_t> fieldMax;
    size_t fieldMaxLen;
    std::vector<std::string> cells; // rows x fields, for the table forms
    std::vector<Uint8_t> cellSet;
};

// Writes only the padding that is missing, so text already longer than the column gets none. The
// comparison comes before the subtraction because size_t would wrap: length 7 and max 5 give 0,
// not a huge count.
void fill(size_t length, size_t max, char filler, FILE *fp)
{
    for (size_t count = max > length ? max - length : 0; count > 0; count--) {
        fputc(filler, fp);
    }
}

// A value is numeric while it holds only digits, ".", "E", "e", blanks and
// "-", does not begin with an exponent mark and ends in a digit.
bool looks_numeric(const char *pval, size_t plen, Int32_t encoding)
{
    // The caller must pass at least one byte, since the first and last bytes are read without a
    // length check. do_field returns early for empty values.
    if (pval[0] == 'E' || pval[0] == 'e') {
        return false;
    }
    size_t i = 0;
    while (i < plen) {
        Int32_t clen = zq_encoding_mblen_n(encoding, (const Uint8_t *)pval + i, plen - i);
        // A multibyte character can never be part of a number, and strchr also finds the
        // terminating zero of its list, hence the separate test for a zero byte. As any length but
        // 1 returns here, the loop advances by one byte each time.
        if (clen != 1 || strchr("0123456789.Ee -", pval[i]) == nullptr || pval[i] == '\0') {
            return false;
        }
        i += (size_t)clen;
    }
    // The final digit rejects text made only of permitted marks: "-1.5e3" passes, while "-", "12-"
    // and "3 " do not.
    return pval[plen - 1] >= '0' && pval[plen - 1] <= '9';
}

// Handles one value in one of two ways: table forms store it for output_row, the other forms print
// it at once. On the way it collects the column's width and alignment.
void do_field(PrintState &st, Int32_t i, Int32_t j)
{
    const FLQprintOpt *po = st.po;
    const char *pval = FLQgetvalue(st.res, i, j);
    size_t plen = (size_t)FLQgetlength(st.res, i, j);
    const char *sep = po->fieldSep;
    bool last = j == st.nFields - 1;
    // An empty value leaves the column's alignment alone. Unaligned output still needs its
    // separator or line end, or later values would slide into the wrong column; a table cell
    // simply stays unset, and an expanded record omits the line.
    if (plen < 1 || pval == nullptr || *pval == '\0') {
        if (!po->expanded && !po->align && !po->html3) {
            fputs(last ? "\n" : sep, st.fout);
        }
        return;
    }
    // One value that is not a number makes the whole column left-aligned for good, so later values
    // need not be examined.
    if (po->align && !st.fieldNotNum[(size_t)j] && !looks_numeric(pval, plen, st.res->clientEncoding)) {
        st.fieldNotNum[(size_t)j] = 1;
    }
    if (!po->expanded && (po->align || po->html3)) {
        if (plen > st.fieldMax[(size_t)j]) {
            st.fieldMax[(size_t)j] = plen;
        }
        // Cells lie row by row: with 3 fields, row 2 and column 1 go to 2 * 3 + 1 = 7. output_row
        // uses the same formula.
        size_t cell = (size_t)i * (size_t)st.nFields + (size_t)j;
        st.cells[cell] = pval;
        st.cellSet[cell] = 1;
    } else if (po->expanded) {
        const char *name = st.fieldNames[(size_t)j];
        if (po->html3) {
            fprintf(st.fout, "<tr><td align=left><b>%s</b></td><td align=%s>%s</td></tr>\n", name,
                    st.fieldNotNum[(size_t)j] ? "left" : "right", pval);
        } else if (po->align) {
            // fieldMaxLen includes one separator, so taking fs_len off again leaves the width of
            // the widest name.
            fprintf(st.fout, "%-*s%s %s\n", (int)(st.fieldMaxLen - st.fs_len), name, sep, pval);
        } else {
            fprintf(st.fout, "%s%s%s\n", name, sep, pval);
        }
    } else {
        fputs(pval, st.fout);
        fputs(last ? "\n" : sep, st.fout);
    }
}

// Pads to the column's final width, numbers to the right and other text to the left. The standard
// form adds a blank on each side, which do_header allows for with two more dashes per column.
void print_cell(PrintState &st, Int32_t j, const char *text)
{
    int width = (int)st.fieldMax[(size_t)j];
    bool left = st.fieldNotNum[(size_t)j] != 0;
    if (st.po->standard) {
        fprintf(st.fout, left ? " %-*s " : " %*s ", width, text);
    } else {
        fprintf(st.fout, left ? "%-*s" : "%*s", width, text);
    }
}

// Prints the column names and returns the ruled line, which output_row repeats after each row in
// the standard form. The HTML form has no such line and returns an empty string.
std::string do_header(PrintState &st)
{
    const FLQprintOpt *po = st.po;
    if (po->html3) {
        fputs("<tr>", st.fout);
        for (Int32_t j = 0; j < st.nFields; j++) {
            fprintf(st.fout, "<th align=%s>%s</th>", st.fieldNotNum[(size_t)j] ? "left" : "right",
                    st.fieldNames[(size_t)j]);
        }
        fputs("</tr>\n", st.fout);
        return std::string();
    }
    // The border mirrors the layout of a row, with "+" under each separator character. With
    // separator "|" and widths 3 and 5, the standard form gives "+-----+-------+" and the plain
    // aligned form "---+-----".
    std::string border;
    if (po->standard) {
        border.append(st.fs_len, '+');
    }
    for (Int32_t j = 0; j < st.nFields; j++) {
        size_t len = strlen(st.fieldNames[(size_t)j]);
        if (len > st.fieldMax[(size_t)j]) {
            st.fieldMax[(size_t)j] = len;
        }
        border.append(st.fieldMax[(size_t)j] + (po->standard ? 2 : 0), '-');
        if (po->standard || j + 1 < st.nFields) {
            border.append(st.fs_len, '+');
        }
    }
    // Only the standard form has a line above the names and a separator at the left edge; the line
    // below the names is printed for both forms.
    if (po->standard) {
        fprintf(st.fout, "%s\n", border.c_str());
        fputs(po->fieldSep, st.fout);
    }
    for (Int32_t j = 0; j < st.nFields; j++) {
        print_cell(st, j, st.fieldNames[(size_t)j]);
        if (po->standard || j + 1 < st.nFields) {
            fputs(po->fieldSep, st.fout);
        }
    }
    fprintf(st.fout, "\n%s\n", border.c_str());
    return border;
}

// Prints one stored row. A row can be printed only once, because its cells are emptied on the way.
void output_row(PrintState &st, Int32_t i, const std::string &border)
{
    const FLQprintOpt *po = st.po;
    if (po->html3) {
        fputs("<tr>", st.fout);
    } else if (po->standard) {
        fputs(po->fieldSep, st.fout);
    }
    for (Int32_t j = 0; j < st.nFields; j++) {
        size_t cell = (size_t)i * (size_t)st.nFields + (size_t)j;
        const char *text = st.cellSet[cell] ? st.cells[cell].c_str() : "";
        if (po->html3) {
            fprintf(st.fout, "<td align=%s>%s</td>", st.fieldNotNum[(size_t)j] ? "left" : "right", text);
        } else {
            print_cell(st, j, text);
            if (po->standard || j + 1 < st.nFields) {
                fputs(po->fieldSep, st.fout);
            }
        }
        // Swapping with an empty temporary gives the cell's memory back at once, which clear()
        // need not do, so the stored table shrinks as it is printed.
        std::string().swap(st.cells[cell]);
    }
    if (po->html3) {
        fputs("</tr>", st.fout);
    } else if (po->standard) {
        // The border has no newline of its own; the one written at the end of the function
        // finishes it.
        fprintf(st.fout, "\n%s", border.c_str());
    }
    fputc('\n', st.fout);
}

// Opens the pager when the output would not fit the screen; null otherwise.
FILE *open_pager(PrintState &st, size_t total_line_length, Int32_t nTups, flqsigfunc *oldsigpipe)
{
    const FLQprintOpt *po = st.po;
    // A pager makes sense only when a person sits at both ends: the output must be stdout itself,
    // and stdin and stdout must both be terminals.
    if (!po->pager || st.fout != stdout || !isatty(fileno(stdin)) || !isatty(fileno(stdout))) {
        return nullptr;
    }
    struct winsize screen;
    // A terminal may answer with a size of zero. The fallback of 24 by 80 also keeps the division
    // by ws_col below from dividing by zero.
    if (ioctl(fileno(stdout), TIOCGWINSZ, &screen) == -1 || screen.ws_col == 0 || screen.ws_row == 0) {
        screen.ws_row = 24;
        screen.ws_col = 80;
    }
    const char *pagerenv = getenv("PAGER");
    if (pagerenv == nullptr || *pagerenv == '\0' || po->html3) {
        return nullptr;
    }
    // Screen lines taken by one row after wrapping: a row of 200 characters on 80 columns takes
    // 200 / 80 + 1 = 3. The length is an estimate from names and separators, as no value has been
    // looked at yet.
    Int64_t lines = (Int64_t)(total_line_length / screen.ws_col + 1);
    bool needed;
    // An expanded record takes one line per field and one for its heading, so 5 rows of 4 fields
    // make 25 lines and need a pager on a 24-line screen. In the other forms standard doubles the
    // count for the border after each row, and a header reduces the room left.
    if (po->expanded) {
        needed = (Int64_t)nTups * (st.nFields + 1) >= screen.ws_row;
    } else {
        needed = lines * nTups * (po->standard ? 2 : 1) >=
                 (Int64_t)screen.ws_row - (po->header ? 1 : 0) * lines * 2 - (po->header ? 2 : 0);
    }
    if (!needed) {
        return nullptr;
    }
    FILE *pager = popen(pagerenv, "w");
    // With SIGPIPE ignored, leaving the pager early makes writes fail instead of ending the
    // process. The old handler is stored only when the pager has started, and FLQprint puts it
    // back after closing the pager.
    if (pager != nullptr) {
        *oldsigpipe = flqsignal(SIGPIPE, SIG_IGN);
    }
    return pager;
}

} // namespace

// Prints the whole result in the form chosen by the options. Without fields or options nothing is
// written, and a null stream means stdout.
void FLQprint(FILE *fout, const ZQresult *res, const FLQprintOpt *po)
{
    Int32_t nFields = FLQnfields(res);
    if (nFields < 1 || po == nullptr) {
        return;
    }
    if (fout == nullptr) {
        fout = stdout;
    }
    PrintState st;
    st.po = po;
    st.res = res;
    st.fout = fout;
    st.nFields = nFields;
    const char *sep = po->fieldSep != nullptr ? po->fieldSep : "";
    // The copy lets a null separator become an empty string without touching the caller's options.
    // The helpers read the copy through st.po, so they can use fieldSep unchecked.
    FLQprintOpt opt = *po;
    opt.fieldSep = sep;
    st.po = &opt;
    st.fs_len = strlen(sep);
    Int32_t nTups = FLQntuples(res);
    size_t total_line_length = 0;
    size_t widest = 0;
    bool usingNames = po->fieldName != nullptr;
    for (Int32_t j = 0; j < nFields; j++) {
        const char *name = nullptr;
        // The first null entry ends the caller's list of names: this column and all later ones use
        // the result's names, and the array is not read beyond it. An empty string falls back for
        // its own column only.
        if (usingNames && po->fieldName[j] == nullptr) {
            usingNames = false;
        }
        if (usingNames && *po->fieldName[j] != '\0') {
            name = po->fieldName[j];
        } else {
            name = FLQfname(res, j);
        }
        if (name == nullptr) {
            name = "";
        }
        size_t len = strlen(name);
        st.fieldNames.push_back(name);
        st.fieldNotNum.push_back(0);
        // Widths start at the length of the name, so a column is wide enough for its heading even
        // if all its values are shorter.
        st.fieldMax.push_back(len);
        if (len > widest) {
            widest = len;
        }
        total_line_length += len + st.fs_len;
    }
    st.fieldMaxLen = widest + st.fs_len;
    total_line_length += (size_t)nFields * st.fs_len + 1;

    flqsigfunc oldsigpipe = SIG_DFL;
    FILE *pager = open_pager(st, total_line_length, nTups, &oldsigpipe);
    if (pager != nullptr) {
        // Both variables must change, since the helpers write to st.fout and this function writes
        // to fout.
        st.fout = fout = pager;
    }

    // These forms need the final widths and alignments before the first line, so the loop over the
    // rows only stores values and the printing follows it.
    bool table = !opt.expanded && (opt.align || opt.html3);
    if (table) {
        st.cells.resize((size_t)nFields * (size_t)(nTups + 1));
        st.cellSet.assign((size_t)nFields * (size_t)(nTups + 1), 0);
    } else if (opt.header && !opt.html3) {
        if (opt.expanded) {
            if (opt.align) {
                fprintf(fout, "%-*s%s Value\n", (int)(st.fieldMaxLen - st.fs_len), "Field", sep);
            } else {
                fprintf(fout, "%s%sValue\n", "Field", sep);
            }
        } else {
            // The rule under the names is as long as the names and the separators between them:
            // "id" and "name" with "|" give 2 + 1 + 4 = 7 dashes.
            size_t len = 0;
            for (Int32_t j = 0; j < nFields; j++) {
                fputs(st.fieldNames[(size_t)j], fout);
                len += strlen(st.fieldNames[(size_t)j]);
                if (j + 1 < nFields) {
                    fputs(sep, fout);
                    len += st.fs_len;
                }
            }
            fputc('\n', fout);
            fill(0, len, '-', fout);
            fputc('\n', fout);
        }
    }
    if (opt.expanded && opt.html3) {
        if (opt.caption != nullptr) {
            fprintf(fout, "<centre><h2>%s</h2></centre>\n", opt.caption);
        } else {
            fprintf(fout, "<centre><h2>Query retrieved %d rows * %d fields</h2></centre>\n", nTups, nFields);
        }
    }
    for (Int32_t i = 0; i < nTups; i++) {
        if (opt.expanded) {
            if (opt.html3) {
                fprintf(fout, "<table %s><caption align=high>%d</caption>\n",
                        opt.tableOpt != nullptr ? opt.tableOpt : "", i);
            } else {
                fprintf(fout, "-- RECORD %d --\n", i);
            }
        }
        for (Int32_t j = 0; j < nFields; j++) {
            do_field(st, i, j);
        }
        if (opt.html3 && opt.expanded) {
            fputs("</table>\n", fout);
        }
    }
    if (table) {
        if (opt.html3) {
            const char *tableOpt = opt.tableOpt != nullptr ? opt.tableOpt : "";
            if (opt.header) {
                if (opt.caption != nullptr) {
                    fprintf(fout, "<table %s><caption align=high>%s</caption>\n", tableOpt, opt.caption);
                } else {
                    fprintf(fout, "<table %s><caption align=high>Retrieved %d rows * %d fields</caption>\n",
                            tableOpt, nTups, nFields);
                }
            } else {
                fprintf(fout, "<table %s>", tableOpt);
            }
        }
        std::string border;
        if (opt.header) {
            border = do_header(st);
        }
        // Without a header the border stays empty, and the rows are printed with the widths
        // gathered by do_field.
        for (Int32_t i = 0; i < nTups; i++) {
            output_row(st, i, border);
        }
    }
    if (opt.header && !opt.html3) {
        fprintf(fout, "(%d row%s)\n\n", nTups, nTups == 1 ? "" : "s");
    }
    if (opt.html3 && !opt.expanded) {
        fputs("</table>\n", fout);
    }
    // pclose waits until the pager exits, so the old SIGPIPE handler returns only after the last
    // write to the pipe.
    if (pager != nullptr) {
        pclose(pager);
        flqsignal(SIGPIPE, oldsigpipe);
    }
}

// Prints plain columns, each followed by the separator, the last one included. Widths are measured
// in a first pass over all values, and only when fillAlign is set; the text itself is never cut.
void FLQdisplayTuples(const ZQresult *res, FILE *fp, Int32_t fillAlign, const char *fieldSep,
                      Int32_t printHeader, Int32_t quiet)
{
    if (fp == nullptr) {
        fp = stdout;
    }
    if (fieldSep == nullptr) {
        fieldSep = " ";
    }
    Int32_t nFields = FLQnfields(res);
    Int32_t nTuples = FLQntuples(res);
    std::vector<size_t> fLength((size_t)(nFields > 0 ? nFields : 0), 0);
    if (fillAlign) {
        for (Int32_t j = 0; j < nFields; j++) {
            const char *name = FLQfname(res, j);
            fLength[(size_t)j] = name != nullptr ? strlen(name) : 0;
            for (Int32_t i = 0; i < nTuples; i++) {
                size_t flen = (size_t)FLQgetlength(res, i, j);
                if (flen > fLength[(size_t)j]) {
                    fLength[(size_t)j] = flen;
                }
            }
        }
    }
    if (printHeader) {
        for (Int32_t j = 0; j < nFields; j++) {
            const char *name = FLQfname(res, j);
            if (name == nullptr) {
                name = "";
            }
            fputs(name, fp);
            if (fillAlign) {
                fill(strlen(name), fLength[(size_t)j], ' ', fp);
            }
            fputs(fieldSep, fp);
        }
        fputc('\n', fp);
        // The rule consists of dashes as wide as each column. Without fillAlign there are no
        // widths, so only the separators appear.
        for (Int32_t j = 0; j < nFields; j++) {
            if (fillAlign) {
                fill(0, fLength[(size_t)j], '-', fp);
            }
            fputs(fieldSep, fp);
        }
        fputc('\n', fp);
    }
    for (Int32_t i = 0; i < nTuples; i++) {
        for (Int32_t j = 0; j < nFields; j++) {
            const char *value = FLQgetvalue(res, i, j);
            fputs(value != nullptr ? value : "", fp);
            if (fillAlign) {
                fill((size_t)FLQgetlength(res, i, j), fLength[(size_t)j], ' ', fp);
            }
            fputs(fieldSep, fp);
        }
        fputc('\n', fp);
    }
    if (!quiet) {
        fprintf(fp, "\nQuery returned %d row%s.\n", nTuples, nTuples == 1 ? "" : "s");
    }
    fflush(fp);
}

// Prints each value after a prefix, "|" in the boxed form and nothing in the terse one, using one
// format string for names and values alike.
void FLQprintTuples(const ZQresult *res, FILE *fout, Int32_t PrintAttNames, Int32_t TerseOutput,
                    Int32_t colWidth)
{
    Int32_t nFields = FLQnfields(res);
    Int32_t nTups = FLQntuples(res);
    if (nFields < 1) {
        return;
    }
    if (fout == nullptr) {
        fout = stdout;
    }
    char formatString[80];
    if (colWidth > 0) {
        // The doubled percent signs survive this first formatting: a colWidth of 10 yields "%s
        // %-10s". The width is a minimum, so longer values push the line out instead of being cut.
        snprintf(formatString, sizeof(formatString), "%%s %%-%ds", colWidth);
    } else {
        snprintf(formatString, sizeof(formatString), "%%s %%s");
    }
    std::string border;
    if (!TerseOutput) {
        // The border allows 14 characters per field and one for the closing bar, whatever colWidth
        // is: 3 fields give 43 dashes.
        border.assign((size_t)nFields * 14 + 1, '-');
        fprintf(fout, "%s\n", border.c_str());
    }
    const char *prefix = TerseOutput ? "" : "|";
    if (PrintAttNames) {
        for (Int32_t j = 0; j < nFields; j++) {
            const char *name = FLQfname(res, j);
            fprintf(fout, formatString, prefix, name != nullptr ? name : "");
        }
        if (TerseOutput) {
            fputc('\n', fout);
        } else {
            fprintf(fout, "|\n%s\n", border.c_str());
        }
    }
    for (Int32_t i = 0; i < nTups; i++) {
        for (Int32_t j = 0; j < nFields; j++) {
            const char *value = FLQgetvalue(res, i, j);
            fprintf(fout, formatString, prefix, value != nullptr ? value : "");
        }
        if (TerseOutput) {
            fputc('\n', fout);
        } else {
            // Each value brings only the bar on its left, so the row needs one more to close the
            // box.
            fprintf(fout, "|\n%s\n", border.c_str());
        }
    }
}
