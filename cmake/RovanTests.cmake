# rovan_threaded_tests(<target>...)
#
# Test programs that run threads of their own: their tests carry the label "threaded",
# and the threaded_tests target builds them all, so that the ThreadSanitizer stage builds
# and runs exactly these.
function(rovan_threaded_tests)
  set_property(GLOBAL APPEND PROPERTY ROVAN_THREADED_TEST_TARGETS ${ARGN})
endfunction()
