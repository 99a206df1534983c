/*
 * Compares this process's namespace links with an environment variable to choose which reader lock
 * path applies.
 */
#include "private_pcsc.hpp"

#include <unistd.h>

#include <cstdlib>

namespace virtual_card {

namespace {

std::string namespace_of(const char* kind) {
  char target[128];
  const std::string link = std::string("/proc/self/ns/") + kind;
  // readlink adds no terminating zero, so the length comes from its result; failure gives an empty
  // string.
  ssize_t n = readlink(link.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

bool in_private_pcsc() {
  const char* named = std::getenv("OVEK_PRIVATE_PCSC");
  const std::string mnt = namespace_of("mnt");
  const std::string net = namespace_of("net");
  // An unreadable namespace counts as not private.
  return named && !mnt.empty() && !net.empty() && named == mnt + " " + net;
}

std::string reader_lock_path() {
  return in_private_pcsc() ? "/run/pcscd/ovek-vpcd.lock" : "/tmp/ovek-vpcd.lock";
}

}  // namespace virtual_card
