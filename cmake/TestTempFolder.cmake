# The test run's folder for temporary files (cmake -P, with FOLDER and STEP).
#   STEP=prepare  before the first test: reports what an earlier run left in
#                 the folder, starts it empty and notes the sarvo-* entries of
#                 the system's temporary folder.
#   STEP=check    after the last test: fails when anything is left in the
#                 folder (listing it), removes the folder, and reports
#                 sarvo-* entries that appeared in the system's temporary
#                 folder meanwhile (other programs may make them too).
cmake_minimum_required(VERSION 3.20)
if(NOT FOLDER OR NOT STEP)
  message(FATAL_ERROR "usage: cmake -DFOLDER=dir -DSTEP=prepare|check -P TestTempFolder.cmake")
endif()
set(system_tmp /tmp)
set(before_list "${FOLDER}.system-before")

file(GLOB left LIST_DIRECTORIES true "${FOLDER}/*" "${FOLDER}/.*")
list(LENGTH left left_count)
file(GLOB system_now LIST_DIRECTORIES true "${system_tmp}/sarvo-*")

if(STEP STREQUAL "prepare")
  if(left_count GREATER 0)
    message(STATUS "an earlier test run left ${left_count} entries in ${FOLDER}; removed")
  endif()
  file(REMOVE_RECURSE "${FOLDER}")
  file(MAKE_DIRECTORY "${FOLDER}")
  file(WRITE "${before_list}" "${system_now}")
  list(LENGTH system_now system_count)
  message(STATUS "test temporary folder ${FOLDER}: empty; ${system_tmp}/sarvo-*: ${system_count}")
elseif(STEP STREQUAL "check")
  set(system_before "")
  if(EXISTS "${before_list}")
    file(READ "${before_list}" system_before)
  endif()
  set(appeared "")
  foreach(entry IN LISTS system_now)
    if(NOT entry IN_LIST system_before)
      list(APPEND appeared "${entry}")
    endif()
  endforeach()
  list(LENGTH appeared appeared_count)
  message(STATUS "${system_tmp}/sarvo-* entries that appeared during the run: ${appeared_count} ${appeared}")
  file(REMOVE_RECURSE "${FOLDER}")
  file(REMOVE "${before_list}")
  if(left_count GREATER 0)
    string(REPLACE ";" "\n  " listing "${left}")
    message(FATAL_ERROR "the tests left ${left_count} entries in ${FOLDER}:\n  ${listing}")
  endif()
  message(STATUS "test temporary folder ${FOLDER}: nothing left")
else()
  message(FATAL_ERROR "unknown STEP ${STEP}")
endif()
