// POSIX option parsing over the caller's vector.
//
// Scanning starts at argv[1] and stops at the first argument that is not an
// option, at "--", or at the end.  A new vector (another argv pointer or
// count than the last call's) restarts the scan, so each utility's single
// pass needs no reset.  Unknown options and missing values return '?' (':'
// for a missing value when optstring begins with ':'); with opterr non-zero
// the reason goes to standard error.
#include <cstdio>
#include <cstring>

#include "vyr.h"

extern "C" {
char* optarg = nullptr;
int opterr = 1;
}

namespace {

struct Scan {
  char* const* argv = nullptr;
  int argc = -1;
  int index = 1;     // argument being read
  int position = 1;  // character inside a cluster such as "-ab"
  bool ended = false;
} scan;

int end_scan() {
  scan.ended = true;
  return -1;
}

void complain(const char* program, const char* reason, char option) {
  if (opterr) std::fprintf(stderr, "%s: %s -- %c\n", program ? program : "", reason, option);
}

}  // namespace

extern "C" int vyr_getopt(int argc, char* const argv[], const char* optstring) {
  if (argv != scan.argv || argc != scan.argc || scan.ended) scan = Scan{argv, argc, 1, 1, false};
  optarg = nullptr;
  if (argv == nullptr || optstring == nullptr || scan.index >= argc) return end_scan();
  const char* arg = argv[scan.index];
  if (scan.position == 1) {
    if (arg == nullptr || arg[0] != '-' || arg[1] == '\0') return end_scan();
    if (std::strcmp(arg, "--") == 0) {
      ++scan.index;
      return end_scan();
    }
  }
  const bool quiet_missing = optstring[0] == ':';
  char option = arg[scan.position++];
  const char* entry = option == ':' ? nullptr : std::strchr(optstring, option);
  const bool cluster_done = arg[scan.position] == '\0';
  if (entry == nullptr) {
    if (cluster_done) {
      ++scan.index;
      scan.position = 1;
    }
    complain(argv[0], "illegal option", option);
    return '?';
  }
  if (entry[1] != ':') {
    if (cluster_done) {
      ++scan.index;
      scan.position = 1;
    }
    return option;
  }
  if (!cluster_done) {
    optarg = const_cast<char*>(arg + scan.position);
    ++scan.index;
  } else if (scan.index + 1 < argc) {
    optarg = argv[scan.index + 1];
    scan.index += 2;
  } else {
    ++scan.index;
    scan.position = 1;
    if (quiet_missing) return ':';
    complain(argv[0], "option requires an argument", option);
    return '?';
  }
  scan.position = 1;
  return option;
}
