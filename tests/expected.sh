# SPDX-License-Identifier: MIT
#
# What litedb-setup prints, letter for letter, as the tests expect it:
# scripts match on these texts. The scripts source this file, and CMake
# reads its lines into expected.h for the C++ tests, so that a changed
# message is one edit. Every message but the usage line ends with a newline,
# which is not written here; of --help's text, its first line.
expected_usage='Please check your DB path'
expected_help='Usage: litedb-setup [-v] [--] PATH'
expected_open_failed='Failed to open database'
expected_opened='Sucess open database'
expected_prepare_failed='failed to prepare statement'
expected_step_failed='failed to step sqlite3'
expected_create_failed='faild to create table'
expected_created='success create table user'
