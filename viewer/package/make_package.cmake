# Builds the viewer folder for the card and packs it: cmake -DPKG=dir -DOUT=tar -DFFMPEG=ffmpeg
# -DMUX_TOOL=asf_mux_tool -P make_package.cmake
file(REMOVE_RECURSE ${PKG})
file(MAKE_DIRECTORY ${PKG}/Viewer/Icon ${PKG}/Viewer/FFDShow ${PKG}/work)

# Settings file: four-camera layout, the marker of the configured default password. CR LF.
string(HEX "SkawQvqhZsqq" _marker)
string(TOUPPER "${_marker}" _marker)
file(WRITE ${PKG}/Viewer/Icon/view "[SYSTEM]\r\nscreen=4\r\np_m=${_marker}\r\n\r\n[VIEWER_VER]\r\nversion=V04R02\r\n")
file(WRITE ${PKG}/Viewer/Icon/Log.log "")

# Placeholder recording: one second of a black picture and silence, written by the recorder's
# own container writer.
execute_process(
  COMMAND ${FFMPEG} -v error -y -f lavfi -i color=c=black:size=704x480:rate=15 -t 1
          -c:v libx264 -profile:v baseline -pix_fmt yuv420p -g 15 -bf 0
          -x264-params aud=1:keyint=15:min-keyint=15:scenecut=0 -f h264 ${PKG}/work/dummy.h264
  RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "ffmpeg could not make the placeholder picture")
endif()
execute_process(
  COMMAND ${FFMPEG} -v error -y -f lavfi -i anullsrc=r=8000:cl=mono -t 1
          -c:a g726 -b:a 32k -ar 8000 -ac 1 -f g726 ${PKG}/work/dummy.g726
  RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "ffmpeg could not make the placeholder sound")
endif()
execute_process(
  COMMAND ${MUX_TOOL} --video ${PKG}/work/dummy.h264 --audio ${PKG}/work/dummy.g726 --fps 15
          --width 704 --height 480 --bitrate 400000 --out ${PKG}/Viewer/FFDShow/DummyFile.ASF
  RESULT_VARIABLE _rc OUTPUT_QUIET)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "asf_mux_tool could not write the placeholder recording")
endif()
file(REMOVE_RECURSE ${PKG}/work)

execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${OUT} Viewer WORKING_DIRECTORY ${PKG} RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "could not pack ${OUT}")
endif()
