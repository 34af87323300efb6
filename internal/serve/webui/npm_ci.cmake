cmake_minimum_required(VERSION 3.25)
# Installs ui/node_modules exactly from the lock, only when the lock changed since the last
# install, so that a build with node_modules in place needs no network.
#   cmake -DUI=<ui folder> -DSTAMP=<stamp> -P npm_ci.cmake
file(SHA256 "${UI}/package-lock.json" want)
set(have "")
if(EXISTS "${UI}/node_modules/.lock-sha256")
  file(READ "${UI}/node_modules/.lock-sha256" have)
  string(STRIP "${have}" have)
endif()
if(NOT have STREQUAL want)
  message(STATUS "web UI: npm ci")
  execute_process(COMMAND npm ci --ignore-scripts --no-audit --no-fund --silent
                  WORKING_DIRECTORY "${UI}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "web UI: npm ci failed (${rc})")
  endif()
  file(WRITE "${UI}/node_modules/.lock-sha256" "${want}\n")
endif()
file(TOUCH "${STAMP}")
