# varnel_add_test(NAME SOURCES src... LIBS lib... [LABELS label...])
# One test binary per folder, registered test by test with CTest. LABELS tags tests that touch
# the real OS ("system"), need root and network namespaces ("root"), or are concurrency
# stress tests that the TSan build runs ("concurrency"); plain unit tests carry "unit".
function(varnel_add_test name)
    if(NOT VARNEL_BUILD_TESTS)
        return()
    endif()
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
    if(NOT ARG_LABELS)
        set(ARG_LABELS unit)
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}
        PROPERTIES LABELS "${ARG_LABELS}"
        DISCOVERY_TIMEOUT 60)
endfunction()
