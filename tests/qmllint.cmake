# Copyright (C) 2026 The HVAuthentication developers
# SPDX-License-Identifier: BSD-3-Clause

# cmake -DQMLLINT=<qmllint> "-DARGUMENTS=<argument>;..." [-DCOMPILER=info]
#       -P qmllint.cmake
#
# qmllint with every warning category raised to a warning: those that its
# --help lists, and "compiler" (what qmlcachegen cannot compile to C++),
# which it does not list; COMPILER sets another level for that one.

execute_process(COMMAND "${QMLLINT}" --help
    OUTPUT_VARIABLE help
    RESULT_VARIABLE result
)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${QMLLINT} --help failed: ${result}")
endif()

if(NOT COMPILER)
    set(COMPILER warning)
endif()
set(categories --compiler "${COMPILER}")
string(REGEX MATCHALL "\n  --[A-Za-z.-]+ <level>" category_options "${help}")
foreach(option IN LISTS category_options)
    string(REGEX REPLACE "^\n  (--[A-Za-z.-]+) <level>$" "\\1" option "${option}")
    list(APPEND categories "${option}" warning)
endforeach()

execute_process(COMMAND "${QMLLINT}" --max-warnings 0 ${categories} ${ARGUMENTS}
    RESULT_VARIABLE result
)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "qmllint reported warnings (exit status ${result})")
endif()
