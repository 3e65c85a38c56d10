# The tests of the package, for both builds, and of the Windows executable under Wine.
# Included from tests/e2e/CMakeLists.txt, after Python3 has been found. The tests that run
# the server do so inside a private network namespace of their own; under Wine they take
# the namespace launcher's resource lock (see the toolchain file), since they share its
# Wine prefix. CPACK_OUTPUT_CONFIG_FILE is where include(CPack) wrote the package's
# configuration.
if(WIN32 AND NOT CMAKE_CROSSCOMPILING)
    return()  # The tests need Linux namespaces, and Wine for the Windows executable.
endif()

if(WIN32)
    set(webserver_package_tools --windows-tools ${CMAKE_RC_COMPILER} ${CMAKE_OBJDUMP})
else()
    set(webserver_package_tools)
endif()
webserver_add_e2e_test(e2e_package test_package.py 900
    AFTER --cpack ${CMAKE_CPACK_COMMAND} --config ${CPACK_OUTPUT_CONFIG_FILE}
        --executable $<TARGET_FILE_NAME:webserver> --webroot ${PROJECT_SOURCE_DIR}/webroot
        ${webserver_package_tools} ${WEBSERVER_NAMESPACE_EMULATOR})

if(WIN32)
    add_test(NAME windows_executable
        COMMAND ${Python3_EXECUTABLE} ${webserver_e2e_folder}/check_windows_executable.py
            ${CMAKE_RC_COMPILER} ${CMAKE_OBJDUMP} $<TARGET_FILE:webserver>)
    set_tests_properties(windows_executable PROPERTIES
        TIMEOUT 300 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1
        SKIP_RETURN_CODE ${WEBSERVER_SKIPPED_EXIT_CODE})

    webserver_add_e2e_test(e2e_windows_server test_windows_server.py 900
        AFTER ${WEBSERVER_NAMESPACE_EMULATOR})

    # The same server without its application manifest: it runs in the code page of the
    # user's locale, as a system that ignores the manifest's code-page setting runs the
    # server itself.
    add_executable(webserver_system_code_page ${PROJECT_SOURCE_DIR}/src/app/main.cpp)
    target_link_libraries(webserver_system_code_page PRIVATE webserver_app
        webserver_socket_library webserver_serving_limits)
    set_target_properties(webserver_system_code_page PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)

    webserver_add_e2e_test(e2e_windows_folders test_windows_folders.py 900
        AFTER ${WEBSERVER_NAMESPACE_EMULATOR}
        ENVIRONMENT
            "WEBSERVER_SYSTEM_CODE_PAGE_EXECUTABLE=$<TARGET_FILE:webserver_system_code_page>")
endif()

if(WEBSERVER_NAMESPACE_EMULATOR_LOCK)
    set_tests_properties(e2e_package e2e_windows_server e2e_windows_folders PROPERTIES
        RESOURCE_LOCK ${WEBSERVER_NAMESPACE_EMULATOR_LOCK})
endif()
