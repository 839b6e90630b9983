# The recording tests (included from recorder/media/recording): simulated cards and boards,
# recordings checked with ffprobe and ffmpeg and the container tests' independent checker.
set(_rec_tests ${CMAKE_SOURCE_DIR}/recorder/media/tests)

add_library(recording_test_support STATIC ${_rec_tests}/recording_test_support.cpp)
target_include_directories(recording_test_support PUBLIC ${_rec_tests})
target_link_libraries(recording_test_support PUBLIC kavri_recording ctl_storage_test_support GTest::gtest)

kavri_add_test(NAME rec_g726_test SOURCES ${_rec_tests}/g726_codec_test.cpp
               LIBS recording_test_support PkgConfig::KAVRI_SPANDSP LABELS "media;recording")
kavri_add_test(NAME rec_telemetry_test SOURCES ${_rec_tests}/telemetry_records_test.cpp
               LIBS kavri_recording LABELS "media;recording")
kavri_add_test(NAME rec_audio_test SOURCES ${_rec_tests}/audio_threads_test.cpp
               LIBS recording_test_support LABELS "media;recording")
kavri_add_test(NAME rec_mux_test
               SOURCES ${_rec_tests}/asf_mux_thread_test.cpp
                       ${CMAKE_SOURCE_DIR}/recorder/container/tests/asf_packet_checker.cpp
               LIBS recording_test_support ${CMAKE_DL_LIBS} LABELS "media;recording")
target_include_directories(rec_mux_test PRIVATE ${CMAKE_SOURCE_DIR}/recorder/container/tests)
