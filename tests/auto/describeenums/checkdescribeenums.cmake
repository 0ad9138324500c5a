# Copyright (C) 2026 The HVAuthentication developers
# SPDX-License-Identifier: BSD-3-Clause

# Runs the tool once over the description as qmltyperegistrar wrote it, and
# again over that result: both runs must give the same bytes, and the first
# the description that the build made.
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

function(describe input output)
    file(COPY_FILE "${input}" "${output}")
    execute_process(COMMAND "${TOOL}" "${output}" RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "describeenums failed (${result}) on ${output}")
    endif()
endfunction()

function(require_same expected actual)
    execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${expected}" "${actual}"
        RESULT_VARIABLE different)
    if(different)
        execute_process(COMMAND diff -u "${expected}" "${actual}")
        message(FATAL_ERROR "${actual} differs from ${expected}")
    endif()
endfunction()

describe("${FRESH}" "${WORK_DIR}/once.qmltypes")
describe("${WORK_DIR}/once.qmltypes" "${WORK_DIR}/twice.qmltypes")
require_same("${WORK_DIR}/once.qmltypes" "${WORK_DIR}/twice.qmltypes")
require_same("${DESCRIBED}" "${WORK_DIR}/once.qmltypes")
file(READ "${WORK_DIR}/once.qmltypes" described)
if(NOT described MATCHES "\"BearerTokenType\": 1")
    message(FATAL_ERROR "the description names no token type values")
endif()
