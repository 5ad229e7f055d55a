/* SPDX-License-Identifier: MIT */
/*
** The program of the floor on a library of its own: one call into the
** shared library built from floor.c, which makes the SQLite calls.
*/
int litedb_floor_main(int argc, char **argv);

int main(int argc, char **argv) { return litedb_floor_main(argc, argv); }
