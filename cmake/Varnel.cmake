# Helpers shared by every subsystem directory.

# varnel_add_library(<target> [DIR <dir>] [ROOT <include root>]
#                    [FLAT] [DEPS <libs>...] [EXCLUDE <file names>...])
#
# Builds a static library from every .cpp and .c file below DIR (default: the
# calling directory; FLAT: not its subdirectories). Headers sit beside their sources; the include root is
# the parent of the lib/ or src/ subdirectory, so "Vastrel/Log.h" or
# "nfc/Crypto.h", "drivers/ElatecTWN/Driver.h".
function(varnel_add_library target)
    cmake_parse_arguments(A "FLAT" "DIR;ROOT" "DEPS;EXCLUDE" ${ARGN})
    if(NOT A_DIR)
        set(A_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    endif()
    if(A_FLAT)
        file(GLOB srcs CONFIGURE_DEPENDS ${A_DIR}/*.cpp ${A_DIR}/*.c)
    else()
        file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${A_DIR}/*.cpp ${A_DIR}/*.c)
    endif()
    foreach(ex ${A_EXCLUDE})
        list(FILTER srcs EXCLUDE REGEX "/${ex}$")
    endforeach()
    if(A_ROOT)
        set(root ${A_ROOT})
    else()
        get_filename_component(root ${A_DIR} DIRECTORY)
    endif()
    if(srcs)
        add_library(${target} STATIC ${srcs})
        target_include_directories(${target} PUBLIC ${root})
        target_link_libraries(${target} PUBLIC ${A_DEPS})
    else()
        add_library(${target} INTERFACE)
        target_include_directories(${target} INTERFACE ${root})
        target_link_libraries(${target} INTERFACE ${A_DEPS})
    endif()
    set_property(GLOBAL APPEND PROPERTY VARNEL_LIBRARIES ${target})
endfunction()

# varnel_all: every subsystem library, for the program and the tests.
function(varnel_finish_libraries)
    get_property(libs GLOBAL PROPERTY VARNEL_LIBRARIES)
    set(static_libs "")
    set(empty_libs "")
    foreach(lib ${libs})
        get_target_property(type ${lib} TYPE)
        if(type STREQUAL "INTERFACE_LIBRARY")
            list(APPEND empty_libs ${lib})
        else()
            list(APPEND static_libs ${lib})
        endif()
    endforeach()
    add_library(varnel_all INTERFACE)
    # Subsystems call each other both ways (DESFire uses SAMs, SAMs are NFC
    # objects), so link the static libraries as one group.
    target_link_libraries(varnel_all INTERFACE
        "$<LINK_GROUP:RESCAN,${static_libs}>" ${empty_libs})
endfunction()

# One library per subdirectory of the calling directory (src/drivers/<device>,
# src/cards/<format>): <prefix>_<subdirectory>.
function(varnel_add_subdir_libraries prefix)
    cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
    file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
    foreach(child ${children})
        if(IS_DIRECTORY ${child})
            get_filename_component(name ${child} NAME)
            varnel_add_library(${prefix}_${name} DIR ${child} ROOT ${PROJECT_SOURCE_DIR}/src
                               DEPS ${A_DEPS})
        endif()
    endforeach()
endfunction()
