# Parts beyond the library and its tools (bindings, tests, benchmarks,
# fuzzers) are built when their option is ON and their tools are found. A part
# that cannot be built says so once and why; with BROVA_REQUIRE_ALL (make test
# sets it) it stops the configure instead, so that no part goes untested
# unnoticed.

# brova_skip_part(<part> <why>...): <part> is switched on but cannot be
# built; the pieces of <why> are joined into one sentence.
function(brova_skip_part part)
  string(JOIN "" why ${ARGN})
  if(BROVA_REQUIRE_ALL)
    message(FATAL_ERROR "brova: ${part} cannot be built: ${why}. "
      "BROVA_REQUIRE_ALL is ON; install what is missing (scripts/install-deps) or switch the part off.")
  endif()
  message(STATUS "brova: ${part} skipped: ${why}")
endfunction()
