# Build stamps: fixed when the build is configured, never computed at run time.
set(MW_RELEASE_VERSION "${PROJECT_VERSION}")
set(MW_VCS_VERSION "0000000")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE _mw_rev OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _mw_rev_rc ERROR_QUIET)
  if(_mw_rev_rc EQUAL 0 AND _mw_rev MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${_mw_rev}" 0 7 MW_VCS_VERSION)
  endif()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C date -u "+%a %d %b %Y %I:%M:%S %p %Z"
                OUTPUT_VARIABLE MW_BUILD_TIME OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE _mw_date_rc ERROR_QUIET)
if(NOT _mw_date_rc EQUAL 0 OR MW_BUILD_TIME STREQUAL "")
  # The same form without date(1); string(TIMESTAMP) knows no AM/PM field.
  string(TIMESTAMP _mw_hour "%H" UTC)
  if(_mw_hour LESS 12)
    set(_mw_ampm "AM")
  else()
    set(_mw_ampm "PM")
  endif()
  string(TIMESTAMP MW_BUILD_TIME "%a %d %b %Y %I:%M:%S ${_mw_ampm} UTC" UTC)
endif()
set(MW_BUILDER_NAME "$ENV{USER}")
if(MW_BUILDER_NAME STREQUAL "")
  execute_process(COMMAND id -un OUTPUT_VARIABLE MW_BUILDER_NAME
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(MW_BUILDER_NAME STREQUAL "")
  set(MW_BUILDER_NAME "unknown")
endif()
# The stamps become C++ string literals: escape what would end or bend them.
foreach(_mw_stamp MW_RELEASE_VERSION MW_VCS_VERSION MW_BUILD_TIME MW_BUILDER_NAME)
  string(REPLACE "\\" "\\\\" ${_mw_stamp} "${${_mw_stamp}}")
  string(REPLACE "\"" "\\\"" ${_mw_stamp} "${${_mw_stamp}}")
  string(REGEX REPLACE "[\r\n]" " " ${_mw_stamp} "${${_mw_stamp}}")
endforeach()
# Every configure reads a new time, and a header that changed in the time
# alone would rebuild and relink all that shows the stamps although nothing
# else did. So while the other stamps (release, commit, builder) stay the same,
# the time of the header in place is kept: the build time is when this tree
# was first built at this commit.
set(_mw_version_h ${CMAKE_BINARY_DIR}/common/version.h)
if(EXISTS ${_mw_version_h})
  file(READ ${_mw_version_h} _mw_old_header)
  if(_mw_old_header MATCHES "kBuildTime = \"([^\n]*)\";")
    set(_mw_new_time "${MW_BUILD_TIME}")
    set(MW_BUILD_TIME "${CMAKE_MATCH_1}")
    file(READ ${CMAKE_SOURCE_DIR}/common/version.h.in _mw_template)
    string(CONFIGURE "${_mw_template}" _mw_same_header @ONLY)
    if(NOT _mw_same_header STREQUAL _mw_old_header)
      set(MW_BUILD_TIME "${_mw_new_time}")
    endif()
  endif()
endif()
# Written only when its content changed.
configure_file(${CMAKE_SOURCE_DIR}/common/version.h.in ${_mw_version_h} @ONLY)
