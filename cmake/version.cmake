# Which torvik this is. CMakeLists.txt names the last release
# (project(... VERSION) and TORVIK_RELEASE_DATE); what is built is that
# release only where the commit is tagged with it. Sets, from the first of
# these that applies:
#
#   - the file VERSION at the top of the source, which scripts/release puts
#     into the source archive (lines "version V", "commit C", "date D");
#   - the git clone the source is the top of: VERSION itself where HEAD is
#     tagged vVERSION, else the snapshot VERSION+gitYYYYMMDD.HHMMSS.COMMIT
#     of the commit's time (UTC), which Debian sorts after VERSION and
#     before the next release;
#   - neither: VERSION+unknown, of no known commit;
#
#   torvik_version         the version, e.g. 1.0 or 1.0+git20270101.153000.06643aa
#   torvik_version_commit  the commit's full hash, or "unknown"
#   torvik_version_date    the release's date, or the snapshot commit's (YYYY-MM-DD)
#   torvik_version_time    that as a Debian changelog time (RFC 5322)
#   torvik_version_kind    release, snapshot or unknown
#   torvik_version_files   the git files whose change may change it (a new commit)
#
# Run as a script (cmake -DSOURCE=DIR -P cmake/version.cmake), it prints
# those as NAME=VALUE lines for the shell; scripts/release reads them.

# torvik_version_of(SOURCE BASE RELEASE_DATE): sets the variables above.
function(torvik_version_of source base release_date)
  set(commit unknown)
  set(date "${release_date}")
  set(time "")
  set(files "")
  if(EXISTS "${source}/VERSION")
    file(STRINGS "${source}/VERSION" lines)
    foreach(line IN LISTS lines)
      if(line MATCHES "^(version|commit|date) (.+)$")
        set(${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
      endif()
    endforeach()
    if(NOT version)
      message(FATAL_ERROR "${source}/VERSION names no version")
    endif()
  else()
    set(version "${base}+unknown")
    find_package(Git QUIET)
    set(top "")
    if(GIT_FOUND)
      execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --show-toplevel WORKING_DIRECTORY "${source}"
                      OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
    if(top)
      get_filename_component(top "${top}" REALPATH)
      get_filename_component(real_source "${source}" REALPATH)
    endif()
    # The source must be the clone's top, not a folder inside one (the
    # source archive unpacked in a clone's build-release/, say).
    if(top AND top STREQUAL real_source)
      execute_process(COMMAND "${CMAKE_COMMAND}" -E env TZ=UTC "${GIT_EXECUTABLE}" log -1
                              "--format=%H %cd %ct" "--date=format-local:%Y%m%d.%H%M%S %Y-%m-%d"
                      WORKING_DIRECTORY "${source}" OUTPUT_VARIABLE head
                      OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status ERROR_QUIET)
      if(status EQUAL 0 AND head MATCHES "^([0-9a-f]+) ([0-9.]+) ([0-9-]+) ([0-9]+)$")
        set(commit "${CMAKE_MATCH_1}")
        set(stamp "${CMAKE_MATCH_2}")
        set(commit_date "${CMAKE_MATCH_3}")
        set(epoch "${CMAKE_MATCH_4}")
        execute_process(COMMAND "${GIT_EXECUTABLE}" tag --points-at HEAD --list "v${base}"
                        WORKING_DIRECTORY "${source}" OUTPUT_VARIABLE tag
                        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        if(tag STREQUAL "v${base}")
          set(version "${base}")
        else()
          string(SUBSTRING "${commit}" 0 7 short)
          set(version "${base}+git${stamp}.${short}")
          set(date "${commit_date}")
          execute_process(COMMAND date -u -R -d "@${epoch}" OUTPUT_VARIABLE time
                          OUTPUT_STRIP_TRAILING_WHITESPACE)
        endif()
      endif()
      foreach(path HEAD logs/HEAD packed-refs refs/tags)
        execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --git-path "${path}"
                        WORKING_DIRECTORY "${source}" OUTPUT_VARIABLE file
                        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        get_filename_component(file "${file}" ABSOLUTE BASE_DIR "${source}")
        if(EXISTS "${file}")
          list(APPEND files "${file}")
        endif()
      endforeach()
    endif()
  endif()
  if(version STREQUAL base)
    set(kind release)
  elseif(commit STREQUAL "unknown")
    set(kind unknown)
  else()
    set(kind snapshot)
  endif()
  if(NOT time)
    execute_process(COMMAND date -u -R -d "${date}" OUTPUT_VARIABLE time OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  foreach(name version commit date time kind files)
    set(torvik_version_${name} "${${name}}" PARENT_SCOPE)
  endforeach()
  set(torvik_version "${version}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT SOURCE)
    message(FATAL_ERROR "usage: cmake -DSOURCE=DIR -P cmake/version.cmake")
  endif()
  file(READ "${SOURCE}/CMakeLists.txt" top_list)
  if(NOT top_list MATCHES "project\\(torvik VERSION ([0-9.]+)")
    message(FATAL_ERROR "no project version in ${SOURCE}/CMakeLists.txt")
  endif()
  set(base "${CMAKE_MATCH_1}")
  if(NOT top_list MATCHES "set\\(TORVIK_RELEASE_DATE ([0-9-]+)\\)")
    message(FATAL_ERROR "no TORVIK_RELEASE_DATE in ${SOURCE}/CMakeLists.txt")
  endif()
  torvik_version_of("${SOURCE}" "${base}" "${CMAKE_MATCH_1}")
  # message() writes to standard error; the shell reads standard output.
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "base=${base}
version=${torvik_version}
commit=${torvik_version_commit}
date=${torvik_version_date}
kind=${torvik_version_kind}")
endif()
