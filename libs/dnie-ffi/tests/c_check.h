/* A tiny check harness for the C test programs: a failed check is reported with its
   line and counted; main returns check_summary(). */
#ifndef C_CHECK_H
#define C_CHECK_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "dnie.h"

static int failures;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

#define CHECK_CODE(expr, want)                                                              \
  do {                                                                                      \
    DnieResultCode got_ = (expr);                                                           \
    if (got_ != (want)) {                                                                   \
      fprintf(stderr, "%s:%d: %s gave %d, want %d\n", __FILE__, __LINE__, #expr, (int)got_, \
              (int)(want));                                                                 \
      ++failures;                                                                           \
    }                                                                                       \
  } while (0)

/* The bytes are exactly the text (no NUL). */
static inline int bytes_are(const uint8_t *ptr, size_t len, const char *text) {
  return ptr != NULL && len == strlen(text) && memcmp(ptr, text, len) == 0;
}

/* The exit status of a test program. */
static inline int check_summary(void) {
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  fprintf(stderr, "all checks passed\n");
  return 0;
}

#endif /* C_CHECK_H */
