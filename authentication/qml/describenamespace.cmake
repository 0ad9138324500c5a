# Copyright (C) 2026 The HVAuthentication developers
# SPDX-License-Identifier: BSD-3-Clause

# cmake -DMETATYPES=<json> -DQMLTYPES=<file> -DNAMESPACE=<name> -P describenamespace.cmake
#
# qmltyperegistrar describes only the types a module registers, so an enum of
# a plain Q_NAMESPACE used as a property type stays unresolved for qmllint and
# qmlls. This adds the namespace to the module's type description as a
# component without exports: tooling resolves the enum, nothing is registered.

file(READ "${METATYPES}" metatypes)
file(READ "${QMLTYPES}" qmltypes)

if(qmltypes MATCHES "name: \"${NAMESPACE}\"")
    return()
endif()

set(component "")
string(JSON file_count LENGTH "${metatypes}")
math(EXPR last_file "${file_count} - 1")
foreach(file_index RANGE ${last_file})
    string(JSON class_count LENGTH "${metatypes}" ${file_index} classes)
    math(EXPR last_class "${class_count} - 1")
    foreach(class_index RANGE ${last_class})
        string(JSON name GET "${metatypes}" ${file_index} classes ${class_index} qualifiedClassName)
        if(NOT name STREQUAL NAMESPACE)
            continue()
        endif()
        string(JSON input_file GET "${metatypes}" ${file_index} inputFile)
        string(APPEND component
            "    Component {\n"
            "        file: \"${input_file}\"\n"
            "        name: \"${name}\"\n"
            "        accessSemantics: \"none\"\n")
        string(JSON enum_count LENGTH "${metatypes}" ${file_index} classes ${class_index} enums)
        math(EXPR last_enum "${enum_count} - 1")
        foreach(enum_index RANGE ${last_enum})
            string(JSON enum_name GET "${metatypes}"
                ${file_index} classes ${class_index} enums ${enum_index} name)
            string(JSON value_count LENGTH "${metatypes}"
                ${file_index} classes ${class_index} enums ${enum_index} values)
            math(EXPR last_value "${value_count} - 1")
            set(values "")
            foreach(value_index RANGE ${last_value})
                string(JSON value GET "${metatypes}"
                    ${file_index} classes ${class_index} enums ${enum_index} values ${value_index})
                list(APPEND values "\"${value}\"")
            endforeach()
            list(JOIN values ", " values)
            string(APPEND component
                "        Enum {\n"
                "            name: \"${enum_name}\"\n"
                "            values: [${values}]\n"
                "        }\n")
        endforeach()
        string(APPEND component "    }\n")
    endforeach()
endforeach()

if(component STREQUAL "")
    message(FATAL_ERROR "${METATYPES} describes no namespace ${NAMESPACE}")
endif()

string(FIND "${qmltypes}" "}" module_end REVERSE)
string(SUBSTRING "${qmltypes}" 0 ${module_end} head)
file(WRITE "${QMLTYPES}" "${head}${component}}\n")
