# The header-only nlohmann/json of the build host for cross builds. Its headers are reached through
# a folder in the build tree that holds nothing but a link to the host's nlohmann folder.
set(nlohmann_json_HOST_HEADERS "/usr/include/nlohmann" CACHE PATH "The host's nlohmann headers")
if(NOT EXISTS "${nlohmann_json_HOST_HEADERS}/json.hpp")
  set(nlohmann_json_FOUND FALSE)
  set(nlohmann_json_NOT_FOUND_MESSAGE "no json.hpp in ${nlohmann_json_HOST_HEADERS}")
  return()
endif()
if(NOT TARGET nlohmann_json::nlohmann_json)
  set(_nlohmann_json_include "${CMAKE_BINARY_DIR}/nlohmann_json_include")
  file(MAKE_DIRECTORY "${_nlohmann_json_include}")
  if(NOT EXISTS "${_nlohmann_json_include}/nlohmann")
    file(CREATE_LINK "${nlohmann_json_HOST_HEADERS}" "${_nlohmann_json_include}/nlohmann" SYMBOLIC)
  endif()
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
                        INTERFACE_INCLUDE_DIRECTORIES "${_nlohmann_json_include}")
  unset(_nlohmann_json_include)
endif()
