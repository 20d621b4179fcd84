# Settings of every Windows build (the MinGW-w64 cross build here, a native MinGW build elsewhere).

if(MINGW)
  # The MinGW runtime (libgcc, libstdc++, winpthread) goes into each DLL, so that PELCORIO.dll and
  # wdapi1021.dll need nothing beyond the DLLs that come with Windows. Programs get it too, except
  # in a build with PelcorPanel: Qt comes as DLLs, which a fully static link cannot take.
  string(APPEND CMAKE_SHARED_LINKER_FLAGS " -static")
  if(NOT PELCOR_BUILD_APP)
    string(APPEND CMAKE_EXE_LINKER_FLAGS " -static")
  endif()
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
