/* SPDX-License-Identifier: MIT */
/*
** Prints the compile options of the SQLite it is linked with, one a line:
** linked like the portable litedb-setup, it shows what that one carries.
*/
#include <sqlite3.h>
#include <stdio.h>

int main(void) {
  for (int i = 0; sqlite3_compileoption_get(i) != NULL; ++i)
    puts(sqlite3_compileoption_get(i));
  return 0;
}
