# Shared build rules: warnings, sanitizers, one static library per area, tests and benchmarks.

function(zoravi_apply_build_flags target)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    if(ZORAVI_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
    if(ZORAVI_SANITIZE)
        target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                  -fno-sanitize-recover=undefined)
        target_link_options(${target} PUBLIC -fsanitize=address,undefined)
    endif()
endfunction()

# zoravi_add_area(<area> [DEPS <targets>...])
# Builds src/<area> (all sources below it, sub-folders included) into the static library zoravi_<area>.
function(zoravi_add_area area)
    cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS
         "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
    foreach(pattern IN LISTS ARG_EXCLUDE)
        list(FILTER sources EXCLUDE REGEX "${pattern}")
    endforeach()
    # Areas are added lowest first, so a library that does not exist yet belongs to an area above this one.
    foreach(dep IN LISTS ARG_DEPS)
        if(dep MATCHES "^zoravi_" AND NOT TARGET ${dep})
            message(FATAL_ERROR "zoravi_${area} links ${dep}, which is not an area below it")
        endif()
    endforeach()
    add_library(zoravi_${area} STATIC ${sources})
    target_include_directories(zoravi_${area} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(zoravi_${area} PUBLIC ${ARG_DEPS})
    zoravi_apply_build_flags(zoravi_${area})
endfunction()

# zoravi_add_tests(<area> LIBS <targets>... [ENVIRONMENT <k=v>...])
# Every tst_<name>.cpp in the calling folder becomes the test executable and CTest test <area>_<name>.
# Extra .cpp files without the tst_ prefix are shared by that folder's tests.
function(zoravi_add_tests area)
    cmake_parse_arguments(ARG "" "" "LIBS;ENVIRONMENT" ${ARGN})
    file(GLOB test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tst_*.cpp")
    file(GLOB helper_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
    list(FILTER helper_sources EXCLUDE REGEX "/tst_[^/]*\\.cpp$")
    foreach(source IN LISTS test_sources)
        get_filename_component(name "${source}" NAME_WE)
        string(REGEX REPLACE "^tst_" "" name "${name}")
        set(target test_${area}_${name})
        add_executable(${target} "${source}" ${helper_sources})
        target_link_libraries(${target} PRIVATE ${ARG_LIBS} zoravi_test_support Qt6::Test)
        zoravi_apply_build_flags(${target})
        add_test(NAME ${area}_${name} COMMAND ${target})
        set_tests_properties(${area}_${name} PROPERTIES
            ENVIRONMENT "QT_QPA_PLATFORM=offscreen;ASAN_OPTIONS=detect_leaks=0;${ARG_ENVIRONMENT}"
            TIMEOUT 600)
    endforeach()
endfunction()

# zoravi_add_bench(<name> SOURCES <files>... LIBS <targets>...)
function(zoravi_add_bench name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(bench_${name} ${ARG_SOURCES})
    target_link_libraries(bench_${name} PRIVATE ${ARG_LIBS} zoravi_bench_harness)
    zoravi_apply_build_flags(bench_${name})
endfunction()
