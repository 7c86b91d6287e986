// Sums and products of page, sheet and copy counts. A document may declare
// any count it likes (%%Pages: 2000000000, two of them in one job, copies on
// top), so the arithmetic saturates at the ends of int instead of wrapping.
// Plain functions; any thread.
#pragma once

#include <climits>

inline int saturatingAdd(int a, int b) {
    int sum;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return a > 0 ? INT_MAX : INT_MIN;
}

inline int saturatingMultiply(int a, int b) {
    int product;
    if (!__builtin_mul_overflow(a, b, &product)) return product;
    return (a > 0) == (b > 0) ? INT_MAX : INT_MIN;
}

// A count worked out in 64 bits, held to the range of int.
inline int saturatedInt(long long value) {
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}
