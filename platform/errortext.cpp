#include "errortext.h"

#include <cstring>
#include <locale.h>

const char* ErrorText(int code) {
    // The C locale object lives for the whole process; creating it once is enough.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (cLocale == static_cast<locale_t>(0)) return std::strerror(code);
    return strerror_l(code, cLocale);
}
