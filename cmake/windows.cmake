# Settings of every Windows build (the MinGW-w64 cross build here, a native MinGW build elsewhere).

if(MINGW)
  # The MinGW runtime (libgcc, libstdc++, winpthread) goes into each DLL and each program, so that
  # PELCORIO.dll, wdapi1021.dll and the test programs need nothing beyond the DLLs that come with
  # Windows. PelcorPanel takes it as DLLs instead (pelcor_deploy_qt_beside): it shares the runtime
  # with Qt's DLLs, which a static copy of its own would not.
  string(APPEND CMAKE_SHARED_LINKER_FLAGS " -static")
  add_link_options(
    "$<$<AND:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>,$<NOT:$<BOOL:$<TARGET_PROPERTY:PELCOR_SHARED_RUNTIME>>>>:-static>")
endif()

# Windows headers: no min/max macros, wide-character API names, Windows 8 and later.
add_compile_definitions(NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE _WIN32_WINNT=0x0602)

if(CMAKE_CROSSCOMPILING)
  # Listing a test program's cases means running it under wine: do that when CTest runs, not at
  # every build.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()

# The device interface that the INF (packaging/windows) registers for each unit and that the kit's
# WinUSB backend enumerates: one value, given to both.
set(PELCOR_WINUSB_INTERFACE_GUID "{17168EE9-DB0B-4538-8D00-87C977EC74F3}")

# Lays a Qt program out as Qt's deployment tool does: the DLLs it links (Qt's, and any other
# imported DLL such as a plotting library's) beside it, Qt's plugins in their folders beside it
# (platforms, styles, imageformats), and the MinGW runtime DLLs. Done after each build, so that
# bin/ runs as it is, and again at install, for the package.
function(pelcor_deploy_qt_beside target)
  set_target_properties(${target} PROPERTIES PELCOR_SHARED_RUNTIME ON)
  set(_plugins
    platforms Qt6::QWindowsIntegrationPlugin
    styles Qt6::QWindowsVistaStylePlugin
    imageformats Qt6::QGifPlugin
    imageformats Qt6::QICOPlugin
    imageformats Qt6::QJpegPlugin)
  set(_runtime "")
  if(MINGW)
    foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
      execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                      OUTPUT_VARIABLE _path OUTPUT_STRIP_TRAILING_WHITESPACE)
      get_filename_component(_path "${_path}" ABSOLUTE)
      if(NOT EXISTS "${_path}")
        message(FATAL_ERROR "The MinGW runtime DLL ${dll} was not found beside ${CMAKE_CXX_COMPILER}")
      endif()
      list(APPEND _runtime "${_path}")
    endforeach()
  endif()

  set(_dir $<TARGET_FILE_DIR:${target}>)
  set(_commands COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_RUNTIME_DLLS:${target}> ${_runtime} ${_dir})
  install(FILES $<TARGET_RUNTIME_DLLS:${target}> ${_runtime} DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Debian's MinGW runtime DLLs carry their debugging information (libstdc++ 23 MB of 25).
  foreach(_dll IN LISTS _runtime)
    get_filename_component(_name "${_dll}" NAME)
    install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug
                  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${_name}\")")
  endforeach()
  while(_plugins)
    list(POP_FRONT _plugins _folder _plugin)
    list(APPEND _commands
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_dir}/${_folder}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${_plugin}> ${_dir}/${_folder})
    install(FILES $<TARGET_FILE:${_plugin}> DESTINATION ${CMAKE_INSTALL_BINDIR}/${_folder})
  endwhile()
  add_custom_command(TARGET ${target} POST_BUILD ${_commands} VERBATIM COMMAND_EXPAND_LISTS)
endfunction()
