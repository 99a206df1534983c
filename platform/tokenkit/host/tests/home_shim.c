/* Tests only, preloaded into the token host: the user database answers the home folder
 * named by TOKEND_TEST_HOME for the process's own user, so that the extension's outbox
 * lands in the test's folder and not in the real home. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

typedef int (*getpwuid_r_fn)(uid_t, struct passwd *, char *, size_t, struct passwd **);
typedef struct passwd *(*getpwuid_fn)(uid_t);

static void moved(uid_t uid, struct passwd *entry) {
  const char *home = getenv("TOKEND_TEST_HOME");
  if (entry && home && uid == getuid()) entry->pw_dir = (char *)home;
}

int getpwuid_r(uid_t uid, struct passwd *pwd, char *buf, size_t buflen, struct passwd **result) {
  getpwuid_r_fn real = (getpwuid_r_fn)dlsym(RTLD_NEXT, "getpwuid_r");
  int rc = real(uid, pwd, buf, buflen, result);
  if (rc == 0) moved(uid, *result);
  return rc;
}

struct passwd *getpwuid(uid_t uid) {
  getpwuid_fn real = (getpwuid_fn)dlsym(RTLD_NEXT, "getpwuid");
  struct passwd *entry = real(uid);
  moved(uid, entry);
  return entry;
}
