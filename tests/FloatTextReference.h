// The float text by the first exact method, for checking FormatFloatTo.

#ifndef DECLS_TESTS_FLOATTEXTREFERENCE_H_
#define DECLS_TESTS_FLOATTEXTREFERENCE_H_

#include <cstddef>

// What FormatFloatTo writes for value, worked out the slow way: into out,
// with room for kFloatTextSize bytes, ended by a NUL; returns its length.
size_t ReferenceFormatFloatTo(float value, char* out);

#endif  // DECLS_TESTS_FLOATTEXTREFERENCE_H_
