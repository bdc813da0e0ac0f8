# varnel_add_test(NAME SOURCES src... LIBS lib... [LABEL label])
# One test binary per folder, registered test by test with CTest. LABEL tags the binary:
# "unit" (default), "concurrency" (unit tests that the TSan build runs too), "system" (touches
# the real OS: /proc, D-Bus, sockets) or "root" (needs root and network namespaces).
# varnel_concurrency_tests builds just the binaries labelled "concurrency" (the TSan run's).
if(VARNEL_BUILD_TESTS)
    add_custom_target(varnel_concurrency_tests)
endif()

function(varnel_add_test name)
    if(NOT VARNEL_BUILD_TESTS)
        return()
    endif()
    cmake_parse_arguments(ARG "" "LABEL" "SOURCES;LIBS" ${ARGN})
    if(NOT ARG_LABEL)
        set(ARG_LABEL unit)
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}
        PROPERTIES LABELS ${ARG_LABEL}
        DISCOVERY_TIMEOUT 60)
    if(ARG_LABEL STREQUAL "concurrency")
        add_dependencies(varnel_concurrency_tests ${name})
    endif()
endfunction()
