# Copyright (C) 2026 The HVAuthentication developers
# SPDX-License-Identifier: BSD-3-Clause

set(prefix "${WORK_DIR}/prefix")
set(app_build "${WORK_DIR}/app")
file(REMOVE_RECURSE "${WORK_DIR}")

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        list(JOIN ARGN " " command)
        message(FATAL_ERROR "failed (${result}): ${command}")
    endif()
endfunction()

run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
run("${CMAKE_COMMAND}" -S "${SOURCE_DIR}/app" -B "${app_build}" -G "${GENERATOR}"
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DQt6_DIR=${Qt6_DIR}")
run("${CMAKE_COMMAND}" --build "${app_build}")
run("${app_build}/consumer")

if(NOT QML_TOOL)
    message(FATAL_ERROR "Qt's qml tool was not found")
endif()
# The package says where its QML module is.
file(READ "${app_build}/qml-import-dir.txt" qml_import_dir)
if(NOT EXISTS "${qml_import_dir}/Halvane/Authentication/qmldir")
    message(FATAL_ERROR "HVAuthentication_QML_IMPORT_DIR (${qml_import_dir}) holds no module")
endif()
set(ENV{QML_IMPORT_PATH} "${qml_import_dir}")
run("${QML_TOOL}" -a core "${SOURCE_DIR}/signin.qml")
