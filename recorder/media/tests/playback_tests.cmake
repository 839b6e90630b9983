# The playback tests: recordings made by the multiplexer played back through the codec manager
# on a simulated board and checked against ffmpeg; the reader, decoder, display manager and
# sound threads' edge cases. Included from the media folder after its tests.
kavri_add_test(NAME media_playback_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/playback_test.cpp
               LIBS recording_test_support media_test_support LABELS "media;playback")
