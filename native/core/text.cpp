/*
 * Turns the raw bytes of plug-in text into UTF-8 and pulls the first number out of a text. Bytes
 * are cut at the first zero, tested as strict UTF-8, and only when that test fails read again as
 * Windows-1252, a reading that cannot fail. The functions keep no state, and none of them needs a
 * zero terminator, since each works within an explicit length.
 */
#include "text.h"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace orvo::text {

std::size_t bounded_length(const char *p, std::size_t limit) {
    const void *zero = std::memchr(p, 0, limit);
    return zero ? static_cast<std::size_t>(static_cast<const char *>(zero) - p) : limit;
}

bool is_valid_utf8(const char *s, std::size_t n) {
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        uint32_t cp;
        // Leads 0xC0 and 0xC1 could only start overlong forms and those above 0xF4 only code
        // points past U+10FFFF, so they end in the final else, as does a stray continuation byte.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n)
            return false;
        // Each continuation byte adds six bits: E2 82 AC starts with 2, becomes 130 and then 8364,
        // which is U+20AC.
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // The lead byte alone does not rule these out: E0 80 80 would decode to 0, F4 90 80 80 to
        // 0x110000, and ED A0 80 to the surrogate 0xD800.
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

namespace {
// Code points of the bytes 0x80..0x9F in Windows-1252.
constexpr uint16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Three bytes are the longest form written, so `cp` must stay below 0x10000; the table and the
// single bytes passed in do.
void append_utf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}
} // namespace

std::string cp1252_to_utf8(const char *s, std::size_t n) {
    std::string out;
    // A starting size only: bytes such as 0x80 take three bytes in UTF-8, and the string then
    // grows by itself.
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        append_utf8(out, (c >= 0x80 && c <= 0x9F) ? kCp1252High[c - 0x80] : c);
    }
    return out;
}

std::string plugin_text(const char *p, std::size_t n) {
    if (is_valid_utf8(p, n))
        return std::string(p, n);
    return cp1252_to_utf8(p, n);
}

namespace {
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
} // namespace

bool first_number(const char *t, std::size_t n, double &out, bool &exact) {
    exact = true;
    for (std::size_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(t[i]) >= 0x80) {
            exact = false;
            break;
        }
    for (std::size_t i = 0; i < n; ++i) {
        // First alternative: optional sign, digits, '.', at least one digit.
        std::size_t j = (t[i] == '-' || t[i] == '+') ? i + 1 : i;
        // Zero digits are allowed before the point, so "-.5" gives -0.5.
        std::size_t k = j;
        while (k < n && is_digit(t[k]))
            ++k;
        // A point without a digit after it does not count: "1." falls through to the second
        // alternative and gives 1.
        if (k + 1 < n && t[k] == '.' && is_digit(t[k + 1])) {
            std::size_t end = k + 1;
            while (end < n && is_digit(t[end]))
                ++end;
            // from_chars takes no leading '+'.
            std::size_t begin = (t[i] == '+') ? i + 1 : i;
            auto res = std::from_chars(t + begin, t + end, out);
            if (res.ec != std::errc())
                exact = false; // out of double range: let the caller read it in full
            return true;
        }
        // Second alternative: digits only (no sign).
        if (is_digit(t[i])) {
            // A sign is not part of this match: for "-12" the '-' position fails both alternatives
            // and the next one gives 12.
            std::size_t end = i;
            while (end < n && is_digit(t[end]))
                ++end;
            auto res = std::from_chars(t + i, t + end, out);
            // from_chars leaves `out` unchanged on a range error, so `out` means nothing here
            // although the function returns true.
            if (res.ec != std::errc())
                exact = false;
            return true;
        }
    }
    return false;
}

} // namespace orvo::text
