# The install layout: both executables, the model runtime they load and the
# data they read at run time in one folder, which makes every run from there
# a packaged run (resource_dir.h: models/ and web/ beside the executable),
# and the commands linked from bin/:
#
#   cmake --install build/release --prefix /opt/quorlen
#     /opt/quorlen/lib/quorlen/  quorlen  quorlen-cli  libquorlen_models.so
#                                models/silero-vad/  web/ (the pages)
#     /opt/quorlen/bin/quorlen -> ../lib/quorlen/quorlen   (and quorlen-cli)
#
# Isolation weights put into the tree's models/htdemucs/ are installed with
# the speech model; otherwise they go into <prefix>/lib/quorlen/models/htdemucs/.
set(QUORLEN_INSTALL_APPDIR "lib/quorlen" CACHE STRING
    "Folder under the install prefix that holds the executables and their data (relative)")
if(IS_ABSOLUTE "${QUORLEN_INSTALL_APPDIR}")
  message(FATAL_ERROR "QUORLEN_INSTALL_APPDIR must be relative to the install prefix")
endif()

set(QUORLEN_INSTALLED_PROGRAMS quorlen-cli)
if(QUORLEN_BUILD_SHELL)
  list(APPEND QUORLEN_INSTALLED_PROGRAMS quorlen)
endif()

install(TARGETS ${QUORLEN_INSTALLED_PROGRAMS} RUNTIME DESTINATION "${QUORLEN_INSTALL_APPDIR}")
# Loaded by the engine from beside the executable (model_runtime.h).
install(TARGETS quorlen_models LIBRARY DESTINATION "${QUORLEN_INSTALL_APPDIR}")
install(DIRECTORY "${CMAKE_SOURCE_DIR}/models" DESTINATION "${QUORLEN_INSTALL_APPDIR}")
if(QUORLEN_BUILD_SHELL)
  # The page scripts built into the program (src/shell) stay out.
  get_property(QUORLEN_EMBEDDED_WEB_FILES GLOBAL PROPERTY QUORLEN_EMBEDDED_WEB_FILES)
  set(QUORLEN_WEB_EXCLUDED)
  foreach(file IN LISTS QUORLEN_EMBEDDED_WEB_FILES)
    list(APPEND QUORLEN_WEB_EXCLUDED PATTERN "${file}" EXCLUDE)
  endforeach()
  install(DIRECTORY "${CMAKE_SOURCE_DIR}/web" DESTINATION "${QUORLEN_INSTALL_APPDIR}" ${QUORLEN_WEB_EXCLUDED})
endif()

# Relative links, so that the installed tree can be moved or staged with
# DESTDIR; the executables find their folder through /proc/self/exe, which
# names the link's target.
file(RELATIVE_PATH QUORLEN_BIN_TO_APPDIR "/prefix/bin" "/prefix/${QUORLEN_INSTALL_APPDIR}")
foreach(program IN LISTS QUORLEN_INSTALLED_PROGRAMS)
  install(CODE "
    set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${program}\")
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
    file(REMOVE \"\${link}\")
    file(CREATE_LINK \"${QUORLEN_BIN_TO_APPDIR}/${program}\" \"\${link}\" SYMBOLIC)
    message(STATUS \"Installing: \${link} -> ${QUORLEN_BIN_TO_APPDIR}/${program}\")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${link}\")
  ")
endforeach()
