# Copyright (C) 2026 The HVAuthentication developers
# SPDX-License-Identifier: BSD-3-Clause

# Included from the library's CMakeLists.txt: the QML module is declared in
# the directory scope that defines its backing target.
#
# The module's qmldir is kept by hand, byte for byte as it is embedded and
# installed (CR LF line endings, a namespaced link target); the tooling still
# generates the type registration, the plugin and the type description.
qt_add_qml_module(HVAuthentication
    URI Halvane.Authentication
    VERSION 1.0
    PLUGIN_TARGET HVAuthentication_qml_plugin
    CLASS_NAME HVAuthentication
    NO_PLUGIN_OPTIONAL
    NO_GENERATE_QMLDIR
    DEPENDENCIES QtQuick
    OUTPUT_DIRECTORY "${HV_QML_OUTPUT_DIRECTORY}/Halvane/Authentication"
)

qt_add_resources(HVAuthentication hvauthentication_qmldir
    PREFIX "/qt-project.org/imports/Halvane/Authentication"
    FILES qml/qmldir
    BASE qml
    OPTIONS --no-compress
)

# The file-system copy beside the plugin, for engines that find the module
# on their import path.
configure_file(qml/qmldir "${HV_QML_OUTPUT_DIRECTORY}/Halvane/Authentication/qmldir" COPYONLY)

# qmltyperegistrar describes what the module registers, not the enumerations
# that the engine also resolves through AuthenticationState; describeenums
# adds them, with their values, from the meta-object.
get_target_property(hv_qmltypes_file HVAuthentication QT_QML_MODULE_TYPEINFO)
qt_add_executable(HVAuthentication_describeenums qml/describeenums.cpp)
target_link_libraries(HVAuthentication_describeenums PRIVATE HVAuthenticationStatic)
add_dependencies(HVAuthentication HVAuthentication_describeenums)
# A new tool describes the module anew.
set_property(TARGET HVAuthentication APPEND PROPERTY
    LINK_DEPENDS "$<TARGET_FILE:HVAuthentication_describeenums>"
)
set(hv_qmltypes "${HV_QML_OUTPUT_DIRECTORY}/Halvane/Authentication/${hv_qmltypes_file}")
# The description as qmltyperegistrar wrote it, kept for the check that a
# second run of the tool changes nothing (tests/auto/describeenums). After a
# rebuild that did not run qmltyperegistrar again, it is described already.
set(hv_fresh_qmltypes "${CMAKE_CURRENT_BINARY_DIR}/describeenums/${hv_qmltypes_file}")
set_property(TARGET HVAuthentication PROPERTY HV_FRESH_QMLTYPES "${hv_fresh_qmltypes}")
add_custom_command(TARGET HVAuthentication PRE_LINK
    COMMAND "${CMAKE_COMMAND}" -E copy "${hv_qmltypes}" "${hv_fresh_qmltypes}"
    VERBATIM
)
add_custom_command(TARGET HVAuthentication POST_BUILD
    COMMAND HVAuthentication_describeenums "${hv_qmltypes}"
    VERBATIM
)

# Installed beside Qt's own modules, so that an engine with Qt's default
# import path finds the module.
set(hv_qml_install_dir "${QT6_INSTALL_QML}/Halvane/Authentication")
file(RELATIVE_PATH hv_plugin_to_library
    "/${hv_qml_install_dir}" "/${CMAKE_INSTALL_LIBDIR}")
set_target_properties(HVAuthentication_qml_plugin PROPERTIES
    INSTALL_RPATH "$ORIGIN/${hv_plugin_to_library}"
)
install(TARGETS HVAuthentication_qml_plugin
    EXPORT HVAuthenticationTargets
    LIBRARY DESTINATION "${hv_qml_install_dir}"
)
install(FILES
    qml/qmldir
    "${hv_qmltypes}"
    DESTINATION "${hv_qml_install_dir}"
)
