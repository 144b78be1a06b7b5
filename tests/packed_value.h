// Reading a field of a packed wire record by value.
#pragma once

// EXPECT_EQ takes its arguments by reference, and a reference to a packed
// field may be misaligned (undefined behaviour, reported by UBSan): pass
// val(record.field) instead.
template <typename T> T val(T x) { return x; }
