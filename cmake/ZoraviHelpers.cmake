# Shared build rules: warnings, sanitizers, one static library per area, tests and benchmarks.

# Qt and standard headers that nearly every test includes, precompiled once per test folder.
set(ZORAVI_TEST_PCH_HEADERS <QTest> <QSignalSpy> <QTemporaryDir> <QApplication> <QWidget> <QImage> <QJsonObject> <memory>
    <vector> <functional>)

function(zoravi_apply_build_flags target)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    if(ZORAVI_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
    if(ZORAVI_LIBFUZZER)
        # The fuzz targets add -fsanitize=fuzzer at their link; everything else only carries the coverage hooks.
        target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                                                  -fno-sanitize-recover=undefined)
        target_link_options(${target} PUBLIC -fsanitize=address,undefined)
    elseif(ZORAVI_SANITIZE)
        target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                  -fno-sanitize-recover=undefined)
        target_link_options(${target} PUBLIC -fsanitize=address,undefined)
    endif()
endfunction()

# Files per batch of a test folder's unity build: parsing the Qt headers (QtWidgets, QtNetwork, QtTest) is several
# seconds of every translation unit, and batches of 16 took a third less compile time than batches of 8.
set(ZORAVI_TEST_UNITY_BATCH_SIZE 16)

# Test code is compiled with -O0 (tests/CMakeLists.txt), but shared fixtures (tests/support and each test folder's
# helper library) generate and compare whole images: they keep -O2, which costs their compile little.
function(zoravi_optimize_fixtures target)
    if(NOT ZORAVI_TEST_OPTIMIZE AND NOT ZORAVI_LIBFUZZER)
        target_compile_options(${target} PRIVATE -O2)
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
    # Parsing the Qt headers is most of each compile, so an area's files are compiled in batches of up to 24.
    set_target_properties(zoravi_${area} PROPERTIES UNITY_BUILD ${ZORAVI_UNITY} UNITY_BUILD_BATCH_SIZE 24)
    target_include_directories(zoravi_${area} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(zoravi_${area} PUBLIC ${ARG_DEPS})
    zoravi_apply_build_flags(zoravi_${area})
endfunction()

# zoravi_moc_tests(<target> <tst_*.cpp>...)
# Runs moc on test files that include their "tst_<name>.moc", with the macros of Qt's headers (tests/CMakeLists.txt)
# in place of the headers: AUTOMOC had moc read every header a test includes, seconds of each test's build for
# the same output. What moc learns only from our headers is missing: a test class's slots must not sit under #if on
# our own macros, and a signal declared in a test file does not register its arguments' meta types for queued
# connections (qRegisterMetaType does). The program's libraries keep AUTOMOC.
function(zoravi_moc_tests target)
    set(dir "${CMAKE_CURRENT_BINARY_DIR}/moc")
    foreach(source IN LISTS ARGN)
        get_filename_component(name "${source}" NAME_WE)
        add_custom_command(OUTPUT "${dir}/${name}.moc"
            COMMAND Qt6::moc --include "${ZORAVI_TEST_MOC_MACROS}" -o "${dir}/${name}.moc" "${source}"
            DEPENDS "${source}" "${ZORAVI_TEST_MOC_MACROS}" zoravi_test_moc_macros Qt6::moc
            COMMENT "Running moc on ${name}.cpp" VERBATIM)
        target_sources(${target} PRIVATE "${dir}/${name}.moc")
    endforeach()
    target_include_directories(${target} PRIVATE "${dir}")
    # No test has a form for uic either, so the target needs no autogen step at all.
    set_target_properties(${target} PROPERTIES AUTOMOC OFF AUTOUIC OFF)
endfunction()

# The one time limit of every test program, in seconds: ctest ends a program at it, and QtTest's watchdog gets the
# same limit per function, so that it never ends a program before ctest would. Qt 6.4's watchdog can carry one
# function's deadline over the next ones when its thread is starved on a loaded machine: with a limit of its own it
# killed programs none of whose functions came near it. The limit only catches a hang: the longest program takes
# about a minute on a quiet machine. Sanitised code runs several times slower.
if(ZORAVI_SANITIZE)
    set(ZORAVI_TEST_TIMEOUT 3600)
else()
    set(ZORAVI_TEST_TIMEOUT 1800)
endif()

# Tests whose sources touch privileges (ownership, mounts, priorities, a child without root's rights) carry the
# label "privileges": scripts/test.sh runs them a second time as an unprivileged user when it runs as root.
set(ZORAVI_PRIVILEGE_PATTERN "unprivileged|geteuid|getuid|ScopedTmpfs|BackgroundPriorityScope|setpriority|chown")

# zoravi_test_limits(<test> [<source>])
# Gives the test the suite's time limit and, when its source touches privileges, the label "privileges".
function(zoravi_test_limits test)
    math(EXPR function_ms "${ZORAVI_TEST_TIMEOUT} * 1000")
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "QTEST_FUNCTION_TIMEOUT=${function_ms}")
    set_tests_properties(${test} PROPERTIES TIMEOUT ${ZORAVI_TEST_TIMEOUT})
    if(ARGC GREATER 1)
        file(STRINGS "${ARGV1}" touches REGEX "${ZORAVI_PRIVILEGE_PATTERN}")
        if(touches)
            set_property(TEST ${test} APPEND PROPERTY LABELS privileges)
        endif()
    endif()
endfunction()

# zoravi_add_tests(<area> LIBS <targets>... [ENVIRONMENT <k=v>...])
# Every tst_<name>.cpp in the calling folder becomes CTest test <area>_<name>, run by the folder's combined program
# tests_<area> or by an executable test_<area>_<name> of its own (see below).
# Extra .cpp/.h files without the tst_ prefix are shared by that folder's tests: built once, into a library of
# their own, rather than once per test. That library also carries the folder's precompiled Qt headers, which
# most of a test's compile time went to.
function(zoravi_add_tests area)
    cmake_parse_arguments(ARG "" "" "LIBS;ENVIRONMENT" ${ARGN})
    file(GLOB test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tst_*.cpp")
    file(GLOB helper_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
    list(FILTER helper_sources EXCLUDE REGEX "/tst_[^/]*\\.cpp$")
    if(NOT helper_sources MATCHES "\\.cpp(;|$)")
        set(empty "${CMAKE_CURRENT_BINARY_DIR}/zoravi_tests_${area}_helpers.cpp")
        if(NOT EXISTS "${empty}")
            file(WRITE "${empty}" "// No shared helpers in this folder; the library carries the precompiled headers.\n")
        endif()
        list(APPEND helper_sources "${empty}")
    endif()
    set(helpers zoravi_tests_${area}_helpers)
    add_library(${helpers} STATIC ${helper_sources})
    target_include_directories(${helpers} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}")
    target_link_libraries(${helpers} PUBLIC ${ARG_LIBS} zoravi_test_support Qt6::Test)
    set_target_properties(${helpers} PROPERTIES UNITY_BUILD ${ZORAVI_UNITY}
                                                UNITY_BUILD_BATCH_SIZE ${ZORAVI_TEST_UNITY_BATCH_SIZE})
    zoravi_apply_build_flags(${helpers})
    zoravi_optimize_fixtures(${helpers})
    if(ZORAVI_PCH)
        target_precompile_headers(${helpers} PRIVATE ${ZORAVI_TEST_PCH_HEADERS})
    endif()
    # Tests find the scripts beside their sources at run time (support/build_paths.h).
    set(source_dir "ZORAVI_TEST_SOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}")
    set(test_environment "QT_QPA_PLATFORM=offscreen;ASAN_OPTIONS=detect_leaks=0;${ARG_ENVIRONMENT};${source_dir}")
    # A file that starts its class with ZORAVI_TEST_MAIN or ZORAVI_TEST_GUILESS_MAIN (support/test_main.h) joins the
    # folder's combined program tests_<area>; one with QTEST_MAIN or a main of its own stays a program of its own.
    set(combined_names "")
    set(combined_sources "")
    foreach(source IN LISTS test_sources)
        get_filename_component(name "${source}" NAME_WE)
        string(REGEX REPLACE "^tst_" "" name "${name}")
        file(STRINGS "${source}" combined_main REGEX "^ZORAVI_TEST_(GUILESS_)?MAIN\\(")
        if(combined_main)
            list(APPEND combined_names ${name})
            list(APPEND combined_sources "${source}")
            continue()
        endif()
        set(target test_${area}_${name})
        add_executable(${target} "${source}")
        zoravi_moc_tests(${target} "${source}")
        target_link_libraries(${target} PRIVATE ${helpers} ${ARG_LIBS} zoravi_test_support Qt6::Test)
        if(ZORAVI_PCH)
            target_precompile_headers(${target} REUSE_FROM ${helpers})
        endif()
        zoravi_apply_build_flags(${target})
        add_test(NAME ${area}_${name} COMMAND ${target})
        set_tests_properties(${area}_${name} PROPERTIES ENVIRONMENT "${test_environment}")
        zoravi_test_limits(${area}_${name} "${source}")
    endforeach()
    if(combined_sources)
        set(target tests_${area})
        add_executable(${target} ${combined_sources})
        zoravi_moc_tests(${target} ${combined_sources})
        # The main is one object for all folders (tests/CMakeLists.txt); it takes the area from the program's name.
        target_link_libraries(${target} PRIVATE zoravi_combined_tests_main ${helpers} ${ARG_LIBS} zoravi_test_support
                                                Qt6::Test)
        target_compile_definitions(${target} PRIVATE ZORAVI_COMBINED_TESTS)
        set_target_properties(${target} PROPERTIES UNITY_BUILD ${ZORAVI_UNITY}
                                                   UNITY_BUILD_BATCH_SIZE ${ZORAVI_TEST_UNITY_BATCH_SIZE})
        if(ZORAVI_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
            # GCC takes a test class that uses the file's anonymous namespace for an error once the file is
            # included by the batch rather than compiled as the main file.
            target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
        endif()
        if(ZORAVI_PCH)
            target_precompile_headers(${target} REUSE_FROM ${helpers})
        endif()
        zoravi_apply_build_flags(${target})
        foreach(name IN LISTS combined_names)
            add_test(NAME ${area}_${name} COMMAND ${target} ${name})
            set_tests_properties(${area}_${name} PROPERTIES ENVIRONMENT "${test_environment}")
            list(FIND combined_names ${name} index)
            list(GET combined_sources ${index} source)
            zoravi_test_limits(${area}_${name} "${source}")
        endforeach()
    endif()
endfunction()

# zoravi_add_bench(<name> SOURCES <files>... LIBS <targets>...)
function(zoravi_add_bench name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(bench_${name} ${ARG_SOURCES})
    target_link_libraries(bench_${name} PRIVATE ${ARG_LIBS} zoravi_bench_harness)
    zoravi_apply_build_flags(bench_${name})
endfunction()
