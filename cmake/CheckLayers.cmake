# Checks that every include runs down the layers:
#
#   os <- runtime <- state <- platform | proxy <- tunnel <- engine <- system <- app, cli
#
# A module includes its own headers and the interfaces of the modules below it; from outside a
# module its internal headers (detail/, and for the platform everything but platform.hpp and the
# process runner) are out of reach, except for the module's own tests and the fuzz targets. The companion includes
# the system kit and the state model only, and nothing it includes, however deep, is Asio.
#
# Run as a script: cmake -DSOURCE_DIR=<tree> [-DSTAMP=<file>] -P CheckLayers.cmake
# Fails (and names every offending include) when an include runs sideways or up.
cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "CheckLayers: SOURCE_DIR is not set")
endif()

set(modules os runtime state platform proxy tunnel engine system)
set(below_os "")
set(below_runtime os)
set(below_state os runtime)
set(below_platform os runtime state)
set(below_proxy os runtime state)
set(below_tunnel os runtime state proxy)
set(below_engine os runtime state platform proxy tunnel)
set(below_system os runtime state platform proxy tunnel engine)

# The platform's interface: its entry points, and the process runner the application runs its
# helper programs with.
set(platform_interface platform/platform.hpp platform/standin/command_runner.hpp)

# Whether `header` (e.g. "platform/standin/x.hpp") is an internal header of its module: one in a
# detail/ folder at any depth, and for the platform everything but its interface.
function(lq_internal header result)
  set(internal FALSE)
  if(header MATCHES "^([a-z_]+/)+detail/")
    set(internal TRUE)
  elseif(header MATCHES "^platform/" AND NOT header IN_LIST platform_interface)
    set(internal TRUE)
  endif()
  set(${result} ${internal} PARENT_SCOPE)
endfunction()

# The quoted includes of one file.
function(lq_includes file result)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  set(found "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" header "${line}")
    list(APPEND found "${header}")
  endforeach()
  set(${result} "${found}" PARENT_SCOPE)
endfunction()

set(violations "")

# Checks the includes of `file`. `own` names the module whose internals it may use (or ANY),
# `allowed` the modules it may include besides, `others` further first path components it may
# include (its own folders, test support).
function(lq_check file own allowed others)
  lq_includes("${file}" headers)
  file(RELATIVE_PATH where "${SOURCE_DIR}" "${file}")
  foreach(header IN LISTS headers)
    if(NOT header MATCHES "/")
      continue()  # beside the file
    endif()
    string(REGEX REPLACE "/.*$" "" first "${header}")
    if(first IN_LIST others)
      continue()
    endif()
    if(NOT first IN_LIST modules)
      set(problem "unknown folder")
    elseif(own STREQUAL "ANY" OR first STREQUAL own)
      continue()
    elseif(NOT first IN_LIST allowed)
      set(problem "runs sideways or up")
    else()
      lq_internal("${header}" internal)
      if(NOT internal)
        continue()
      endif()
      set(problem "reaches into the module's internals")
    endif()
    list(APPEND violations "${where}: #include \"${header}\" ${problem}")
  endforeach()
  set(violations "${violations}" PARENT_SCOPE)
endfunction()

function(lq_sources folder result)
  file(GLOB_RECURSE found "${SOURCE_DIR}/${folder}/*.cpp" "${SOURCE_DIR}/${folder}/*.hpp")
  set(${result} "${found}" PARENT_SCOPE)
endfunction()

set(everything ${modules})

# The modules.
foreach(module IN LISTS modules)
  lq_sources("core/src/${module}" files)
  foreach(file IN LISTS files)
    lq_check("${file}" "${module}" "${below_${module}}" "")
  endforeach()
endforeach()

# Each module's tests: its internals, the modules below it, the shared test support.
foreach(module IN LISTS modules)
  lq_sources("core/tests/${module}" files)
  foreach(file IN LISTS files)
    lq_check("${file}" "${module}" "${below_${module}}" "support")
  endforeach()
endforeach()
# What several tests share reaches any module's interface.
lq_sources("core/tests/support" files)
foreach(file IN LISTS files)
  lq_check("${file}" "support" "${modules}" "")
endforeach()
# The end-to-end programs put modules together as the application does.
lq_sources("core/tests/e2e" files)
foreach(file IN LISTS files)
  lq_check("${file}" "" "${everything}" "support")
endforeach()

# Fuzz targets reach the readers wherever they live, and the tests' support.
lq_sources("core/fuzz" files)
foreach(file IN LISTS files)
  lq_check("${file}" "ANY" "" "support")
endforeach()

# The application and the benchmark: every module's interface, and their own folders. The
# application's plain user-interface half (ui/) sees the state model only, no toolkit and no engine.
lq_sources("app/src/ui" files)
foreach(file IN LISTS files)
  lq_check("${file}" "" "os;state" "ui")
endforeach()
foreach(folder app/src/main app/src/qt bench)
  lq_sources("${folder}" files)
  foreach(file IN LISTS files)
    lq_check("${file}" "" "${everything}" "main;ui;qt")
  endforeach()
endforeach()
lq_sources("app/tests" files)
foreach(file IN LISTS files)
  lq_check("${file}" "" "${everything}" "main;ui;qt;support")
endforeach()

# The stand-in commands belong to the platform's stand-in layer.
lq_sources("tools" files)
foreach(file IN LISTS files)
  lq_check("${file}" "platform" "os;runtime;state" "")
endforeach()

# The companion: the system kit and the state model, nothing else.
lq_sources("cli" files)
foreach(file IN LISTS files)
  lq_check("${file}" "" "os;state" "support")
endforeach()

# ... and nothing it includes, however deep, is Asio or Beast.
lq_sources("cli/src" pending)
set(seen "")
while(pending)
  list(POP_FRONT pending file)
  if(file IN_LIST seen)
    continue()
  endif()
  list(APPEND seen "${file}")
  file(STRINGS "${file}" asio REGEX "^[ \t]*#[ \t]*include[ \t]*<boost/(asio|beast)")
  if(asio)
    file(RELATIVE_PATH where "${SOURCE_DIR}" "${file}")
    list(APPEND violations "${where}: includes Asio, and the companion includes this file")
  endif()
  lq_includes("${file}" headers)
  get_filename_component(here "${file}" DIRECTORY)
  foreach(header IN LISTS headers)
    foreach(root "${here}" "${SOURCE_DIR}/core/src")
      if(EXISTS "${root}/${header}")
        list(APPEND pending "${root}/${header}")
        break()
      endif()
    endforeach()
  endforeach()
endwhile()

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "Includes that break the layers:\n  ${text}")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
