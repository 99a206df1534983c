// with-virtual-dnie: runs a program while the whole virtual DNIe sits in vpcd's reader.
//
//   with-virtual-dnie <program> [<argument>...]
//
// Makes the test PKIs, points the card library at their settings file (OVEK_CARD_SETTINGS),
// starts the card, and runs the program with VIRTUAL_DNIE_HOLDER naming the holder's
// directory (auth.der, sign.der, pin; see src/user_profile.hpp), which it prints first with
// the card's test PIN (a value of this throw-away PKI, not a secret). Exits with the program's
// status (128 + the signal when it was killed), or 125 when the card could not start. For
// test programs that cannot link the client, such as the C interface's C tests.

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "virtual_card/client.hpp"
#include "virtual_card/full_dnie.hpp"

namespace {

int run(char** argv) {
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("with-virtual-dnie: fork");
    return 125;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // a killed launcher takes the program along
    if (getppid() != parent) _exit(125);
    execvp(argv[0], argv);
    std::fprintf(stderr, "with-virtual-dnie: cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 125;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: with-virtual-dnie <program> [<argument>...]\n");
    return 2;
  }
  const virtual_card::FullDnie& dnie = virtual_card::full_dnie();
  int status = 125;
  {
    auto card = virtual_card::VirtualCard::start(virtual_card::full_dnie_options(dnie));
    if (!card) {
      std::fprintf(stderr, "with-virtual-dnie: %s\n", card.error().c_str());
    } else {
      setenv("VIRTUAL_DNIE_HOLDER", dnie.holder.dir.c_str(), 1);
      std::fprintf(stderr,
                   "with-virtual-dnie: the virtual DNIe is in the reader \"%s\" until %s ends\n"
                   "  holder folder (VIRTUAL_DNIE_HOLDER): %s\n"
                   "  PIN (a test value): %s, also in %s/pin\n",
                   virtual_card::kReader, argv[1], dnie.holder.dir.c_str(), dnie.holder.pin.c_str(),
                   dnie.holder.dir.c_str());
      status = run(argv + 1);
    }
  }
  return status;  // full_dnie removes its files at exit
}
