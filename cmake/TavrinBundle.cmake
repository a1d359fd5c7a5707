# The application bundle ${CMAKE_BINARY_DIR}/Corvel.app, assembled and signed by the build.
#
#   corvel_bundle_executable(<target> IDENTIFIER <code-signing identifier> PATH <Contents/...>)
#
# copies the target's executable to PATH inside the bundle and lists it, with IDENTIFIER, in the
# bundle's signed manifest (Contents/_CodeSignature/manifest.json). The manifest also names the
# bundle itself, com.fennbrook.corvel: the agent checks that it runs inside that bundle before it
# starts the gateway from it. The programs check these:
#
#   target                 PATH                                                   IDENTIFIER
#   corvel-desktop         Contents/MacOS/corvel-desktop                          com.fennbrook.corvel
#   tavrin                 Contents/Helpers/tavrin                                com.fennbrook.corvel.cli
#   tavrin-runtime-agent   Contents/Library/LaunchServices/com.fennbrook.corvel.runtime-agent
#                                                          com.fennbrook.corvel.runtime-agent
#   corvellink-gateway     Contents/Helpers/corvellink-gateway                    com.fennbrook.corvel.gateway
#
# The target corvel_bundle (part of ALL) copies every listed executable once it is built, then
# signs them all with the build's signing key; the manifest is rewritten whenever one changes.
# A copy replaces the old file by rename, so a program running from the bundle keeps running.

# Set in every directory that includes this file; the functions below are defined once.
set(CORVEL_BUNDLE_DIR "${CMAKE_BINARY_DIR}/Corvel.app")
include_guard(GLOBAL)

function(corvel_bundle_executable target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "IDENTIFIER;PATH" "")
  if(ARG_UNPARSED_ARGUMENTS OR NOT ARG_IDENTIFIER OR NOT ARG_PATH)
    message(FATAL_ERROR "corvel_bundle_executable(${target} IDENTIFIER <id> PATH <Contents/...>)")
  endif()
  if(NOT ARG_IDENTIFIER MATCHES "^[A-Za-z0-9.-]+$")
    message(FATAL_ERROR "Bundle identifier \"${ARG_IDENTIFIER}\" of ${target} is not a safe "
                        "code-signing value (letters, digits, \".\" and \"-\").")
  endif()
  if(NOT ARG_PATH MATCHES "^Contents(/[A-Za-z0-9._-]+)+$" OR ARG_PATH MATCHES "/\\.\\.?(/|$)"
     OR ARG_PATH MATCHES "^Contents/_CodeSignature(/|$)")
    message(FATAL_ERROR "Bundle path \"${ARG_PATH}\" of ${target} is not a safe path below "
                        "Contents/.")
  endif()
  get_property(paths GLOBAL PROPERTY CORVEL_BUNDLE_PATHS)
  if(ARG_PATH IN_LIST paths)
    message(FATAL_ERROR "Bundle path ${ARG_PATH} is given twice.")
  endif()
  set_property(GLOBAL APPEND PROPERTY CORVEL_BUNDLE_TARGETS "${target}")
  set_property(GLOBAL APPEND PROPERTY CORVEL_BUNDLE_PATHS "${ARG_PATH}")
  set_property(GLOBAL APPEND PROPERTY CORVEL_BUNDLE_IDENTIFIERS "${ARG_IDENTIFIER}")
endfunction()

# Runs once the whole tree is configured, when every program has been listed, in the top
# directory (where this file's variables are not set).
function(_corvel_bundle_finalize)
  set(bundle "${CMAKE_BINARY_DIR}/Corvel.app")
  set(bundle_identifier "com.fennbrook.corvel")
  get_property(key GLOBAL PROPERTY CORVEL_BUNDLE_SIGNING_KEY)
  if(key STREQUAL "")
    message(STATUS "Corvel.app is not assembled: no signing key (TAVRIN_SIGNING_KEY_FILE)")
    return()
  endif()
  get_property(targets GLOBAL PROPERTY CORVEL_BUNDLE_TARGETS)
  get_property(paths GLOBAL PROPERTY CORVEL_BUNDLE_PATHS)
  get_property(identifiers GLOBAL PROPERTY CORVEL_BUNDLE_IDENTIFIERS)
  set(install_commands "")
  set(sign_arguments "")
  foreach(target path identifier IN ZIP_LISTS targets paths identifiers)
    if(NOT TARGET ${target})
      message(FATAL_ERROR "corvel_bundle_executable: no target ${target}")
    endif()
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
      message(FATAL_ERROR "corvel_bundle_executable: ${target} is not an executable")
    endif()
    list(APPEND install_commands
         COMMAND corvel-codesign install "$<TARGET_FILE:${target}>" "${bundle}" "${path}")
    list(APPEND sign_arguments --executable "${path}=${identifier}")
  endforeach()
  set(manifest "${bundle}/Contents/_CodeSignature/manifest.json")
  add_custom_command(
    OUTPUT "${manifest}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${bundle}/Contents"
    ${install_commands}
    COMMAND corvel-codesign sign --key "${key}" --bundle "${bundle}"
            --bundle-identifier "${bundle_identifier}" ${sign_arguments}
    DEPENDS corvel-codesign ${targets} "${key}"
    COMMENT "Signing Corvel.app"
    VERBATIM)
  add_custom_target(corvel_bundle ALL DEPENDS "${manifest}")
endfunction()

cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _corvel_bundle_finalize)
