// The extension's one exported symbol (TK_EXTENSION_ENTRY_POINT): the host looks its
// classes up by name here, the principal class "TarnveilTokenDriver" first.
#include "dnie_token.hpp"
#include "ovek/export.hpp"
#include "tk/extension.hpp"

extern "C" OVEK_EXPORT const tk::ClassInfo* tk_extension_class(const char* name) noexcept {
  return tarnveil_token::extensionClass(name);
}
