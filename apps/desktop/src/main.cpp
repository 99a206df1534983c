#include <string_view>

#include "lib.hpp"

namespace tarnveil_desktop {
int main(int argc, char** argv) {
#ifdef TARNVEIL_TEST_BUILD
  // WebKit's WebDriver starts test builds with this one argument.
  if (argc == 2 && std::string_view(argv[1]) == "--automation") tarnveil_desktop_lib::allow_automation();
#endif
  (void)argc;
  (void)argv;
  tarnveil_desktop_lib::run();
  return 0;
}
}  // namespace tarnveil_desktop

int main(int argc, char** argv) { return tarnveil_desktop::main(argc, argv); }
