# Copyright (C) 2026 The HVAuthentication developers
# SPDX-License-Identifier: BSD-3-Clause

# cmake -DLIBRARY=<shared library> -DEXPECTED=<list> -P checkexports.cmake
#
# Compares the library's exported (defined, dynamic) symbols with the list.
# A line "name" must be exported; "? name" may be (inline members, exported
# only where the compiler emitted them out of line); nothing else may be.

cmake_minimum_required(VERSION 3.21)

find_program(NM NAMES nm REQUIRED)
execute_process(
    COMMAND "${NM}" --dynamic --defined-only --demangle --format=posix "${LIBRARY}"
    OUTPUT_VARIABLE nm_output
    COMMAND_ERROR_IS_FATAL ANY
)

set(exported "")
string(REPLACE "\n" ";" nm_lines "${nm_output}")
foreach(line IN LISTS nm_lines)
    # POSIX format: "<name> <type> <value> [<size>]"; names may contain spaces.
    if(line MATCHES "^(.+) [A-Za-z] [0-9a-f]+( [0-9a-f]+)?$")
        list(APPEND exported "${CMAKE_MATCH_1}")
    endif()
endforeach()
list(REMOVE_DUPLICATES exported)

file(STRINGS "${EXPECTED}" expected_lines)
set(required "")
set(optional "")
foreach(line IN LISTS expected_lines)
    if(line STREQUAL "" OR line MATCHES "^#")
        continue()
    elseif(line MATCHES "^\\? (.+)$")
        list(APPEND optional "${CMAKE_MATCH_1}")
    else()
        list(APPEND required "${line}")
    endif()
endforeach()

set(failures "")
foreach(symbol IN LISTS required)
    if(NOT symbol IN_LIST exported)
        string(APPEND failures "missing: ${symbol}\n")
    endif()
endforeach()
foreach(symbol IN LISTS exported)
    if(NOT symbol IN_LIST required AND NOT symbol IN_LIST optional)
        string(APPEND failures "not in the export table: ${symbol}\n")
    endif()
endforeach()

list(LENGTH exported exported_count)
if(failures)
    message(FATAL_ERROR "${LIBRARY}:\n${failures}")
endif()
message(STATUS "${exported_count} exported symbols, all in the export table")
