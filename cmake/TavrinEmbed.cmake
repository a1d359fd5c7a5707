# corvel_embed_files(<target> NAMESPACE <c++ namespace> HEADER <name.h> FILES <file>...)
#
# Compiles each file into <target>, byte for byte, as a std::string_view constant named after
# the file (snake_case of its base name, "k" + UpperCamel: egress_proxy.js -> kEgressProxyJs).
# The generated header is included as "<folder of the calling CMakeLists>/<name.h>" from the
# build tree; the constants are rebuilt whenever a file changes.
include_guard(GLOBAL)

set(_CORVEL_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed-files.cmake")

function(corvel_embed_files target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "NAMESPACE;HEADER" "FILES")
  if(ARG_UNPARSED_ARGUMENTS OR NOT ARG_NAMESPACE OR NOT ARG_HEADER OR NOT ARG_FILES)
    message(FATAL_ERROR "corvel_embed_files(<target> NAMESPACE <ns> HEADER <h> FILES <f>...)")
  endif()
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}")
  set(out_dir "${PROJECT_BINARY_DIR}/embedded/${folder}")
  get_filename_component(stem "${ARG_HEADER}" NAME_WE)
  set(header "${out_dir}/${ARG_HEADER}")
  set(source "${out_dir}/${stem}.cpp")
  set(inputs "")
  foreach(file IN LISTS ARG_FILES)
    get_filename_component(absolute "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND inputs "${absolute}")
  endforeach()
  string(REPLACE ";" "|" joined "${inputs}")
  add_custom_command(
    OUTPUT "${header}" "${source}"
    COMMAND "${CMAKE_COMMAND}" "-DINPUTS=${joined}" "-DHEADER=${header}" "-DSOURCE=${source}"
            "-DNAMESPACE=${ARG_NAMESPACE}" "-DINCLUDE=${folder}/${ARG_HEADER}"
            -P "${_CORVEL_EMBED_SCRIPT}"
    DEPENDS ${inputs} "${_CORVEL_EMBED_SCRIPT}"
    COMMENT "Embedding ${ARG_HEADER}"
    VERBATIM)
  target_sources(${target} PRIVATE "${source}" "${header}")
  target_include_directories(${target} PUBLIC "${PROJECT_BINARY_DIR}/embedded")
endfunction()

# corvel_node_tests(<name> FILES <test file>...)
#
# Registers each file as a CTest test run by Node's own test runner (label unit), from the
# folder that holds it.
function(corvel_node_tests name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "FILES")
  find_program(CORVEL_NODE_EXECUTABLE node REQUIRED)
  foreach(file IN LISTS ARG_FILES)
    get_filename_component(absolute "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    get_filename_component(base "${file}" NAME_WE)
    add_test(NAME "${name}.${base}" COMMAND "${CORVEL_NODE_EXECUTABLE}" --test "${absolute}"
             WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
    set_tests_properties("${name}.${base}" PROPERTIES LABELS unit)
  endforeach()
endfunction()
