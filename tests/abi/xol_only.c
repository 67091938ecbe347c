/* A program that calls only xol_ functions, as a user's first one might:
 * libvyr must come along through libxolsys itself. */
#include <stdio.h>

#include "xolsys.h"

int main(void) {
  KeyRecord a = {0}, b = {0};
  b.id = 1;
  if (!xol_btree_key_lt(&a, &b)) return 1;
  puts("xol_ functions run");
  return 0;
}
