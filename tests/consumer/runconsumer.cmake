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

# A packager's build: a plain configure of the project with Qt WebEngine, Qt
# HttpServer, Qt Test, QtNetworkAuth and QtKeychain hidden builds and installs the library and its QML
# module, and the summary names each part that was left out, and why.
if(MINIMAL_SOURCE_DIR)
    set(BUILD_DIR "${WORK_DIR}/minimal")
    execute_process(
        COMMAND "${CMAKE_COMMAND}" -S "${MINIMAL_SOURCE_DIR}" -B "${BUILD_DIR}" -G "${GENERATOR}"
            "-DQt6_DIR=${Qt6_DIR}"
            -DCMAKE_DISABLE_FIND_PACKAGE_Qt6WebEngineQuick=ON
            -DCMAKE_DISABLE_FIND_PACKAGE_Qt6HttpServer=ON
            -DCMAKE_DISABLE_FIND_PACKAGE_Qt6Test=ON
            -DCMAKE_DISABLE_FIND_PACKAGE_Qt6NetworkAuth=ON
            -DCMAKE_DISABLE_FIND_PACKAGE_Qt6Keychain=ON
        OUTPUT_VARIABLE configure_output ERROR_VARIABLE configure_output
        RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "the configure without the optional parts failed:\n${configure_output}")
    endif()
    foreach(line
            "\\* HV_BUILD_TOOLS, the local identity provider, hv-identity-service \\(left out: Qt6HttpServer not found\\)"
            "\\* HV_BUILD_SESSION, the session module, Halvane.Authentication.Session \\(left out: Qt6NetworkAuth, Qt6HttpServer, Qt6Keychain not found\\)"
            "\\* HV_BUILD_EXAMPLES, the sign-in examples \\(left out: Qt6NetworkAuth, Qt6WebEngineQuick not found\\)"
            "\\* BUILD_TESTING, the tests \\(left out: Qt6Test, Qt6HttpServer not found\\)")
        if(NOT configure_output MATCHES "The following features have been disabled:.*${line}")
            message(FATAL_ERROR "the summary lacks \"${line}\":\n${configure_output}")
        endif()
    endforeach()
    run("${CMAKE_COMMAND}" --build "${BUILD_DIR}")
endif()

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
