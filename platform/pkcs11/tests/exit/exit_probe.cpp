// A program that ends as NSS programs do: its exit handler, registered before the module was
// loaded, finalizes the module after the C++ exit sequence has run. The module is left with
// a session, a login and a signature begun. Prints each step's return value; its exit status
// is 0 only when every step gave what it should.

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstdlib>

namespace {

CK_FUNCTION_LIST_PTR g_f = nullptr;

void finalize_at_exit() {
  const CK_RV first = g_f->C_Finalize(nullptr);
  const CK_RV second = g_f->C_Finalize(nullptr);
  std::printf("finalize %lu, again %lu\n", first, second);
  std::fflush(stdout);
  if (first != CKR_OK || second != CKR_CRYPTOKI_NOT_INITIALIZED) std::_Exit(3);
}

int step(const char* what, CK_RV rv) {
  std::printf("%s %lu\n", what, rv);
  return rv == CKR_OK ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <module>\n", argv[0]);
    return 2;
  }
  std::atexit(finalize_at_exit);
  void* module = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::fprintf(stderr, "%s\n", ::dlerror());
    return 2;
  }
  auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(module, "C_GetFunctionList"));
  if (!get || get(&g_f) != CKR_OK) return 2;

  int failed = step("initialize", g_f->C_Initialize(nullptr));
  CK_SLOT_ID slot = 0;
  CK_ULONG n = 1;
  failed += step("slots", g_f->C_GetSlotList(CK_TRUE, &slot, &n));
  CK_SESSION_HANDLE session = 0;
  failed += step("open", g_f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session));
  failed += step("login", g_f->C_Login(session, CKU_USER, nullptr, 0));
  CK_OBJECT_CLASS klass = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE by_class{CKA_CLASS, &klass, sizeof klass};
  CK_OBJECT_HANDLE key = 0;
  failed += step("find", g_f->C_FindObjectsInit(session, &by_class, 1));
  failed += step("found", g_f->C_FindObjects(session, &key, 1, &n));
  failed += step("find-final", g_f->C_FindObjectsFinal(session));
  CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
  failed += step("sign-init", g_f->C_SignInit(session, &mechanism, key));
  CK_BYTE data[] = {'e', 'x', 'i', 't'};
  failed += step("sign-update", g_f->C_SignUpdate(session, data, sizeof data));
  std::fflush(stdout);
  std::exit(failed ? 1 : 0);
}
